#!/usr/bin/env python3
"""Writes cityhash64_vectors.txt: inputs and their CityHash64 (version 1.1) from Debian's Abseil.

Abseil's hash_internal::CityHash64 is CityHash 1.1; libabsl20220623 exports it under the
inline namespace debian3. Up to 32 bytes CityHash 1.1 and FarmHash's "na" hash agree (1.0 does
not), so where libfarmhash0 is installed the short inputs are checked against it too. The npm
package @anglinb/city-hash 1.1.0 computes CityHash 1.0 and is no oracle for this.
Run once; the table is committed so the tests need no oracle to read it.
Usage: cityhash64_vectors.py > cityhash64_vectors.txt
"""
import ctypes
import random

LIBRARY = 'libabsl_city.so.20220623'
SYMBOL = '_ZN4absl7debian313hash_internal10CityHash64EPKcm'


def oracle():
    fn = ctypes.CDLL(LIBRARY)[SYMBOL]
    fn.restype = ctypes.c_uint64
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lambda data: fn(data, len(data))


def farm_na():
    try:
        fn = ctypes.CDLL('libfarmhash.so.0')['_ZN10farmhashna6Hash64EPKcm']
    except OSError:
        return None
    fn.restype = ctypes.c_uint64
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lambda data: fn(data, len(data))


def inputs():
    rng = random.Random(1135)
    # Every length of the three short classes and the first two long-loop sizes, then lengths
    # around further 64-byte multiples and two long ones.
    for length in list(range(0, 129)) + [129, 191, 192, 193, 255, 256, 257, 1000, 4099]:
        yield bytes(rng.getrandbits(8) for _ in range(length))
    # Bytes with the top bit set in every class (a signed byte read shows here).
    for length in (1, 2, 3, 4, 7, 8, 16, 17, 32, 33, 64, 65, 128):
        yield b'\xff' * length
        yield b'\x80' * length


def main():
    hash64 = oracle()
    short = farm_na()
    print('# CityHash64 (CityHash 1.1) of each input, from Debian package libabsl20220623')
    print('# (20220623.1-1+deb12u2), %s, through cityhash64_vectors.py.' % SYMBOL)
    print('# One line per input: input bytes in hex ("-" for none), blank, hash in hex.')
    for data in inputs():
        if short and len(data) <= 32:
            assert short(data) == hash64(data), data.hex()
        print('%s %016x' % (data.hex() or '-', hash64(data)))


if __name__ == '__main__':
    main()
