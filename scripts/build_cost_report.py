#!/usr/bin/env python3
"""Sums a Ninja build's steps by area from its .ninja_log and lists the slowest ones.

    build_cost_report.py <build>/.ninja_log [count]

Each step's time is its wall time as Ninja saw it; with several jobs the sum exceeds the build's
wall time. A command with several outputs is counted once.
"""
import collections
import sys


def area_of(output):
    """Names the part of the build a step belongs to, from the file it makes."""
    path = output.replace('\\', '/')
    if path.endswith(('.o', '.gch', '.pch')):
        if '/cmake_pch' in path or path.endswith(('.gch', '.pch')):
            return 'compile: precompiled headers'
        if '_property.cpp' in path or '_property_' in path:
            return 'compile: generated property tests'
        if '/generated/' in path:
            return 'compile: generated codecs'
        for folder, area in (('/tests/', 'tests'), ('bench/', 'benchmarks'), ('examples/', 'examples'),
                             ('fuzz/', 'fuzz targets')):
            if folder in path or path.startswith(folder):
                return 'compile: ' + area
        if '/unity_' in path or 'Unity/' in path:
            return 'compile: tests (unity)'
        return 'compile: library'
    if path.endswith('.a'):
        return 'archive'
    if path.endswith(('.h', '.cpp', '.inc', '.cat', '.msg', 'LC_CTYPE')) or '/locale/' in path:
        return 'generation'
    if path.endswith('.so') or '.so.' in path:
        return 'link: shared libraries'
    for folder, area in (('bench/', 'benchmarks'), ('examples/', 'examples')):
        if path.startswith(folder):
            return 'link: ' + area
    return 'link: tests and tools'


def read_steps(log_path):
    # An output built again has a later line, which holds.
    latest = {}
    with open(log_path, encoding='utf-8', errors='replace') as log:
        header = log.readline()
        if not header.startswith('# ninja log'):
            sys.exit(f'{log_path}: not a Ninja log')
        for line in log:
            fields = line.rstrip('\n').split('\t')
            if len(fields) >= 5:
                latest[fields[3]] = fields
    steps = {}
    for start, end, _, output, command_hash in (fields[:5] for fields in latest.values()):
        # One command with several outputs: keep the first, which names it well enough.
        steps.setdefault((start, end, command_hash), (int(end) - int(start), output))
    return list(steps.values())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    steps = read_steps(sys.argv[1])
    by_area = collections.defaultdict(lambda: [0, 0, 0])
    for ms, output in steps:
        totals = by_area[area_of(output)]
        totals[0] += ms
        totals[1] += 1
        totals[2] = max(totals[2], ms)
    total = sum(ms for ms, _ in steps) or 1
    print(f'\nSteps by area ({len(steps)} steps, {total / 1000:.1f} s summed over all jobs):')
    print(f'  {"area":<36} {"seconds":>9} {"share":>6} {"steps":>6} {"slowest":>8}')
    for area, (ms, n, slowest) in sorted(by_area.items(), key=lambda item: -item[1][0]):
        print(f'  {area:<36} {ms / 1000:9.1f} {100 * ms / total:5.1f}% {n:6d} {slowest / 1000:7.1f}s')
    print(f'\nThe {count} slowest steps:')
    for ms, output in sorted(steps, reverse=True)[:count]:
        print(f'  {ms / 1000:7.1f} s  {area_of(output):<36} {output}')


if __name__ == '__main__':
    main()
