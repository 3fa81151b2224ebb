#!/usr/bin/env bash
# Writes the hostile corpus into this folder: small files, one for each
# kind of crafted input the filter must meet with a clean result.  The
# result each must get is listed in tests/test_hostile.cpp.  Run again after
# a change here and commit the files with it.
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.eps ./*.tif

HEAD='%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 4 2\n'
PROC='{currentfile picstr readhexstring pop}'

# text NAME BODY: the two header lines, then BODY as printf would write it.
text() { printf "$HEAD$2" > "$1.eps"; }
# repeat N TEXT: TEXT N times.
repeat() { perl -e 'print $ARGV[1] x $ARGV[0]' "$1" "$2"; }

# Sizes: each side at the signed 32-bit limit, and sides whose product
# passes any allocation although each alone is modest.
text width-max "2147483647 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF\n"
text height-max "4 2147483647 8 [4 0 0 2 0 2] $PROC image\n00FF00FF\n"
text both-max "2147483647 2147483647 32 [4 0 0 2 0 2] $PROC image\n00FF\n"
text product-past-4g "65536 65536 32 [4 0 0 2 0 2] $PROC image\n00FF\n"
text width-past-int32 "4294967297 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF\n"

# Bits per pixel the loader has no row layout for.
for bits in 0 3 33; do
  text "bits-$bits" "4 2 $bits [4 0 0 2 0 2] $PROC image\n00FF00FF00FF00FF\n"
done

# A statement at and past the reader's limit before the image statement;
# a statement of 6000 bytes holding the operator itself.
text statement-5000 "$(repeat 2500 'x ')\n4 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"
text statement-6000-image "$(repeat 3000 'y ')4 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"
# One word of 4000 bytes, in a definition and as the image's last word.
text long-word "/$(repeat 4000 w) 1 def\n4 2 8 [4 0 0 2 0 2] $PROC $(repeat 4000 z)image\n00FF00FF11223344\n"
text long-word-operand "$(repeat 4000 9) 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"

# 600 definitions, the last naming the width: the table holds 500.
{
  printf "$HEAD"
  for i in $(seq 1 600); do printf '/d%d %d def\n' "$i" "$i"; done
  printf "d600 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"
} > definitions-600.eps
# The same with the width defined first, so that it is in the table.
{
  printf "$HEAD/w 4 def\n"
  for i in $(seq 1 600); do printf '/d%d %d def\n' "$i" "$i"; done
  printf "w 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"
} > definitions-600-early.eps

# An alias for "def" with a name longer than its 12-byte field, then used.
text alias-long "/averyveryverylongaliasname {def} bind def\n/w 4 averyveryverylongaliasname\nw 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF11223344\n"

# Definitions that name each other; a procedure that names itself; a
# procedure whose image operator is reached through itself.
text names-cycle "/a b def\n/b a def\na 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF\n"
text self-procedure "/fact {dup 1 gt {dup 1 sub fact mul} if fact} def\n4 2 8 [4 0 0 2 0 2] $PROC fact\n00FF00FF\n"
text self-image-procedure "/p {4 2 8 [4 0 0 2 0 2] $PROC image p} def\np\n00FF00FF\n"
text zero-fallback "0 2 8 [0 0 0 2 0 2] $PROC image\n00FF00FF\n"

# The operator at the very start of a statement, with nothing before it.
text colorimage-first "colorimage\n00FF00FF\n"
text colorimage-first-operands "colorimage 4 2 8\n00FF00FF\n"
text image-first "image\n00FF00FF\n"

# Hex data that stop in the middle of the second row, and with none at all.
text hex-short "4 2 8 [4 0 0 2 0 2] $PROC image\n00FF00FF00F"
text hex-none "4 3 8 [4 0 0 3 0 3] $PROC image\n"
# Odd bytes: NUL and bytes from 0x80 up, in a statement and in the data.
text nul-high-bytes "\x80\xff\x00 junk\x00\n4 2 8 [4 0 0 2 0 2] $PROC image\n00\x00FF\xff\x80 00FF\x00AABBCCDD\n"
# A carriage return without a line feed: the statements run out.
text lone-cr "4 2 8 [4 0 0 2 0 2] $PROC image\r00FF00FF11223344\n"
# Shorter than the 30-byte probe.
printf '%%!PS-Adobe-3.0\n' > short.eps

# ---- DOS EPS headers and TIFF previews -----------------------------------
# dos NAME TIFF-OFFSET TIFF-LENGTH [FILE-WITH-TIFF]: the 30-byte header,
# filler up to byte 64, then the given TIFF section if any.
dos() {
  perl -e '
    my ($off, $len, $tiff) = @ARGV;
    my $h = pack("C4 V6 v", 0xC5, 0xD0, 0xD3, 0xC6, 30, 34, 0, 0, $off, $len, 0xFFFF);
    $h .= "%" x (64 - length $h);
    if (defined $tiff) { open my $f, "<:raw", $tiff or die; local $/; $h .= <$f>; }
    print $h;' "$2" "$3" ${4:-} > "$1.eps"
}
# tiff NAME WIDTH HEIGHT STRIP-OFFSET STRIP-BYTES DATA-BYTES: a one-strip
# 8-bit grey TIFF, uncompressed, whose IFD says what it is told and which
# holds DATA-BYTES bytes of pixels behind the IFD.
tiff() {
  perl -e '
    my ($w, $h, $soff, $sbytes, $data) = @ARGV;
    my @e = ([256, 4, 1, $w], [257, 4, 1, $h], [258, 3, 1, 8], [259, 3, 1, 1],
             [262, 3, 1, 1], [273, 4, 1, $soff], [277, 3, 1, 1],
             [278, 4, 1, $h], [279, 4, 1, $sbytes]);
    my $ifd = pack("v", scalar @e);
    for my $x (@e) {
      my ($tag, $type, $n, $v) = @$x;
      $ifd .= $type == 3 ? pack("v v V v v", $tag, $type, $n, $v, 0)
                         : pack("v v V V", $tag, $type, $n, $v);
    }
    $ifd .= pack("V", 0);
    print "II", pack("v V", 42, 8), $ifd, pack("C*", map { ($_ * 37) & 255 } 1 .. $data);' \
    "$2" "$3" "$4" "$5" "$6" > "$1.tif"
}
ifdEnd=$((8 + 2 + 9 * 12 + 4))  # where the pixels start in such a TIFF

tiff good 4 2 "$ifdEnd" 8 8
dos dos-good 64 "$(stat -c %s good.tif)" good.tif
dos dos-offset-past-end 100000 200 good.tif
dos dos-length-max 64 4294967295 good.tif
dos dos-wraps 4294967200 200 good.tif
dos dos-no-tiff 0 0
printf '\xc5\xd0\xd3\xc6' > dos-short.eps

tiff huge-size 2147483647 2147483647 "$ifdEnd" 8 8
dos dos-tiff-huge-size 64 "$(stat -c %s huge-size.tif)" huge-size.tif
tiff strip-past-end 4 2 999999 8 8
dos dos-tiff-broken-strips 64 "$(stat -c %s strip-past-end.tif)" strip-past-end.tif
tiff strip-bytes-huge 4 2 "$ifdEnd" 4294967295 8
dos dos-tiff-strip-bytes-huge 64 "$(stat -c %s strip-bytes-huge.tif)" strip-bytes-huge.tif
tiff truncated 40 30 "$ifdEnd" 1200 100
dos dos-tiff-truncated-strip 64 "$(stat -c %s truncated.tif)" truncated.tif
rm -f good.tif huge-size.tif strip-past-end.tif strip-bytes-huge.tif truncated.tif
