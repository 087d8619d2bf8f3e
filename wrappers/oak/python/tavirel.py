"""Makes `import tavirel` give the native module tavirel_native."""
import sys

import tavirel_native

sys.modules[__name__] = tavirel_native
