#pragma once
// A Python script, run on a transport stream, that takes the times off its video: its uses make
// movies whose pictures carry no time.

// Clears the times of every video packet of a transport stream (argv[1]) into argv[2].
#define kNoPesTimes                                                                                     \
    "import sys\n"                                                                                     \
    "d = bytearray(open(sys.argv[1], 'rb').read())\n"                                                  \
    "for p in range(0, len(d), 188):\n"                                                                \
    "    if d[p] != 0x47 or not d[p + 1] & 0x40: continue\n"                                           \
    "    q = p + 4 + (1 + d[p + 4] if d[p + 3] & 0x20 else 0)\n"                                       \
    "    if d[q:q + 3] == b'\\0\\0\\1' and 0xe0 <= d[q + 3] <= 0xef:\n"                            \
    "        d[q + 7] &= 0x3f\n"                                                                       \
    "        d[q + 9:q + 9 + d[q + 8]] = b'\\xff' * d[q + 8]\n"                                        \
    "open(sys.argv[2], 'wb').write(d)\n"
