"""python -m zu --version: the package, the library it loads and what the library reports."""
from __future__ import annotations

import argparse
import sys

import zu


def main(argv: "list[str] | None" = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zu", description="zu_core for Python hosts")
    parser.add_argument("--version", action="store_true", help="print the package, library and system facts")
    args = parser.parse_args(argv)
    if not args.version:
        parser.print_help()
        return 0
    try:
        info = zu.system_info()
        path = zu.library_path()
    except zu.Error as e:
        print(f"zu: {e}", file=sys.stderr)
        return 1
    print(f"zu {zu.__version__} (python) on {path}")
    print(info.rstrip("\n"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
