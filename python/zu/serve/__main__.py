"""python -m zu.serve <bundle> <engine-dir> ..."""
import sys

from .cli import main

sys.exit(main())
