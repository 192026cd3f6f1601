#!/usr/bin/env python3
"""Which files the repository tracks, for the scripts that write results
into the docs: they rewrite a tracked file only when given --write-docs.

    from tracked_files import refuse_tracked
    refuse_tracked("corpus", "--table", args.table, args.write_docs)

Run alone: scripts/tracked_files.py PATH... prints, for each path, whether
the repository tracks it.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def is_tracked(path):
    """True when the file at `path` is one the repository (git) tracks."""
    if not path or not os.path.exists(path):
        return False
    try:
        done = subprocess.run(["git", "-C", ROOT, "ls-files", "--error-unmatch", "--",
                               os.path.abspath(path)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return False
    return done.returncode == 0


def refuse_tracked(program, option, path, write_docs):
    """Exits with status 2, before anything runs, when `path` is a tracked
    file and --write-docs was not given."""
    if path and not write_docs and is_tracked(path):
        print("%s: %s %s: the repository tracks this file; add --write-docs to rewrite it, "
              "or name another file" % (program, option, path), file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) >= 2 else 2)
    for p in sys.argv[1:]:
        print("%s %s" % ("tracked" if is_tracked(p) else "untracked", p))
