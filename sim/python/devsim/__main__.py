"""python -m devsim [--config FILE] [--world FILE] -- COMMAND [ARG...]"""

from .launcher import main

if __name__ == "__main__":
    main()
