#!/usr/bin/env python3
"""Three loopback servers that fail a TLS client the ways a network can, each serving one connection; prints
their ports on one line, in this order, and ends when all three are done.

  cut:     relays to the TLS server on <port> and closes both sides once two of the server's application-data
           records have passed, before its close_notify
  silent:  accepts and never answers, until the client gives up
  hangup:  reads the client's first flight and closes the connection

  tls_relay.py <port>
"""
import contextlib
import socket
import sys
import threading


def read_exactly(sock, length):
    data = b''
    while len(data) < length:
        piece = sock.recv(length - len(data))
        if not piece:
            return None
        data += piece
    return data


def pump(source, sink):
    try:
        while piece := source.recv(1 << 16):
            sink.sendall(piece)
    except OSError:
        pass


def cut(client, port):
    server = socket.create_connection(('127.0.0.1', port))
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    left = 2
    # Whole records, so that the cut falls between two of them: the client sees a clean end of the stream.
    while left > 0 and (header := read_exactly(server, 5)) is not None:
        body = read_exactly(server, int.from_bytes(header[3:5], 'big'))
        if body is None:
            break
        client.sendall(header + body)
        left -= header[0] == 23  # application data
    # shutdown, not close alone: the pump's recv still holds the client's socket, and a close would wait for it.
    for sock in (client, server):
        with contextlib.suppress(OSError):  # a side that is gone already
            sock.shutdown(socket.SHUT_RDWR)
    server.close()


def silent(client, port):
    while client.recv(1 << 16):
        pass


def hangup(client, port):
    client.recv(1 << 16)


def serve(listener, behaviour, port):
    client, _ = listener.accept()
    behaviour(client, port)
    client.close()


def main():
    port = int(sys.argv[1])
    behaviours = (cut, silent, hangup)
    listeners = [socket.create_server(('127.0.0.1', 0)) for _ in behaviours]
    print(' '.join(str(listener.getsockname()[1]) for listener in listeners), flush=True)
    threads = [threading.Thread(target=serve, args=(listener, behaviour, port))
               for listener, behaviour in zip(listeners, behaviours)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


main()
