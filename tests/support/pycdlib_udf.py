#!/usr/bin/python3
# Writes the tree TREE as a UDF 2.60 disc (pycdlib, a bridge disc) at OUT.
# Usage: pycdlib_udf.py TREE OUT
import os
import sys

import pycdlib


def main():
    tree, out = sys.argv[1], sys.argv[2]
    iso = pycdlib.PyCdlib()
    iso.new(udf='2.60')
    for root, dirs, files in os.walk(tree):
        rel = os.path.relpath(root, tree)
        base = '' if rel == '.' else '/' + rel
        for d in sorted(dirs):
            iso.add_directory(udf_path=base + '/' + d)
        for f in sorted(files):
            path = os.path.join(root, f)
            iso.add_file(path, udf_path=base + '/' + f)
    iso.write(out)
    iso.close()


if __name__ == '__main__':
    main()
