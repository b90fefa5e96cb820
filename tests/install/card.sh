#!/usr/bin/env bash
# docs/howto/smart-card.md against the installed prefix: the commands of the page behind a private pcscd, whose
# virtual reader holds a simulated Rutoken ECP (registered by the delivered configuration) in one slot and a
# simulated Gemalto functional carrier (registered here as the page says) in the other. howto.sh calls it from its
# work folder, where the C examples are built and OpenSSL's GOST engine is configured.
#   card.sh <pcsc_stack program>
set -euo pipefail
stack=$1
rutoken=3B8B015275746F6B656E20445320C1
gemfkc=3B8801474B43464D454731FE

if [ "${ZT_CARD_STACK:-}" != 1 ]; then
  status=0
  ZT_CARD_STACK=1 "$stack" --reader "Virtual PCD" --card "token=$rutoken:rutoken" --card "fkc=$gemfkc:gemfkc" \
    --slot token --slot fkc -- bash "$0" "$stack" || status=$?
  if [ $status = 77 ] && [ "${ZT_REQUIRE_PEERS:-0}" != 1 ]; then
    echo "the smart-card how-to skips: this machine cannot run a private pcscd"
    exit 0
  fi
  exit $status
fi

# The functional carrier's module registered as the page says: its sections after the last delivered
# [KeyCarriers\...] one (before the comment above [apppath]), its library name under [apppath].
config=$ZENTARO_BASE_DIR/Documents/krvcsp/etc/config.ini
[ -f "$config" ] || ./card_signing readers >/dev/null
at=$(grep -n '^\[apppath\]$' "$config" | cut -d: -f1)
while sed -n "$((at - 1))p" "$config" | grep -q '^#'; do at=$((at - 1)); done
{
  head -n $((at - 1)) "$config"
  cat <<'INI'
[KeyCarriers\gemfkc]
DLL = "librdrgemfkc.so"

[KeyCarriers\gemfkc\Default]
ATR = hex: 3b,88,01,47,4b,43,46,4d,45,47,31,fe
Mask = hex: ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff

INI
  tail -n +"$at" "$config" | sed 's/^\[apppath\]$/&\n"librdrgemfkc.so" = "librdrgemfkc.so"/'
} > config.ini.new
mv config.ini.new "$config"

# PP_ENUMREADERS: both slots, each with the card the engine found in it.
tab=$'\t'
./card_signing readers 2> readers.err | tee readers.txt
! grep -q 'no smart-card reader' readers.err || { cat readers.err; exit 1; }
for reader in "$ZT_READER_0" "$ZT_READER_1"; do
  grep -q "^$reader$tab" readers.txt || { echo "the engine does not list $reader"; exit 1; }
  ! grep -q "^$reader${tab}NO_MEDIA$" readers.txt || { echo "the engine finds no card in $reader"; exit 1; }
done

# On each card: a container made in one process, a signature of another, OpenSSL's verdict, the removal.
for slot in "$ZT_READER_0|80615297" "$ZT_READER_1|12345678"; do
  reader=${slot%|*} pin=${slot#*|}
  # A public key that cannot be written leaves no container on the card: the same command then succeeds.
  if ./card_signing create "$reader" howto-card "$pin" missing/card.pub 2> missing.txt; then
    echo "a create on $reader wrote into a missing folder"; exit 1
  fi
  grep -q '^missing/card.pub: No such file or directory$' missing.txt || { cat missing.txt; exit 1; }
  ./card_signing create "$reader" howto-card "$pin" card.pub
  ./card_signing sign "$reader" howto-card "$pin" consumer.c card.sig
  openssl pkey -pubin -inform DER -in card.pub -out card.pem
  perl -0777 -pe '$_ = reverse' card.sig > card.sig.be
  openssl dgst -md_gost12_256 -verify card.pem -signature card.sig.be consumer.c
  # A wrong PIN is the card's refusal, with the code the page gives.
  if ./card_signing sign "$reader" howto-card 00000000 consumer.c wrong.sig 2> wrong.txt; then
    echo "a wrong PIN signed on $reader"; exit 1
  fi
  grep -q 'PP_SIGNATURE_PIN) failed: 0x8010006B' wrong.txt || { cat wrong.txt; exit 1; }
  ./card_signing delete "$reader" howto-card "$pin"
done

# A reader pcscd does not have: the name's reader is none of the engine's.
if ./card_signing sign "No Such Reader 00 00" howto-card 80615297 consumer.c none.sig 2> none.txt; then
  echo "a container opened on a reader that does not exist"; exit 1
fi
grep -q 'CryptAcquireContext failed: 0x8009001A' none.txt || { cat none.txt; exit 1; }
echo "card_signing: keys on a simulated Rutoken and a registered functional carrier sign, OpenSSL verifies"
