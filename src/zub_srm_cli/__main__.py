import sys

from zub_srm_cli.cli import main

if __name__ == "__main__":  # not when a spawned worker process imports it
    sys.exit(main())
