import sys

from . import architectures, cache, runner


def main(argv):
    if argv[:1] == ["run"]:
        return runner.main(argv[1:])
    if argv[:1] == ["arch"] and len(argv) in (2, 3):
        try:
            arch = architectures.lookup(argv[1])
        except architectures.UnknownArchitecture as e:
            print(f"lane arch: {e}", file=sys.stderr)
            return 2
        if len(argv) == 2:
            print(arch.shell())
            return 0
        fields = dict(line.split("=", 1) for line in arch.shell().splitlines())
        if argv[2] not in fields:
            print(f"lane arch: no field {argv[2]!r} (fields: {', '.join(fields)})", file=sys.stderr)
            return 2
        value = getattr(arch, argv[2], None)
        if value is None:
            value = getattr(arch.board, argv[2][len("board_"):])
        print("" if value is None else int(value) if isinstance(value, bool) else value)
        return 0
    if argv[:1] == ["cache"] and len(argv) in (2, 3) and argv[2:] in ([], ["--fallback"]):
        try:
            print(cache.folder(argv[1], fallback=len(argv) == 3))
        except (KeyError, OSError) as e:
            print(f"lane cache: {e}", file=sys.stderr)
            return 2
        return 0
    from . import __doc__ as usage
    print(usage.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
