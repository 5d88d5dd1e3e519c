"""What the build under test was made with. CTest sets QOR_SANITIZE in a sanitizer build.

Under AddressSanitizer or ThreadSanitizer a program carries the sanitizer's shadow memory
and reserves a great deal of address space up front, so a peak-memory bound or a lowered
address-space limit says nothing about our own code there."""

import os
import re
from pathlib import Path

import pytest

SANITIZERS = set(filter(None, os.environ.get("QOR_SANITIZE", "").split(",")))
SHADOW_MEMORY = bool(SANITIZERS & {"address", "thread"})

needs_plain_memory = pytest.mark.skipif(SHADOW_MEMORY,
                                        reason="sanitizer build: the sanitizer's shadow memory sets the figures")

# The Java runtime of the kit the build found (CTest names it). Some architectures have none.
LIBJVM = Path(os.environ.get("QOR_LIBJVM", "/usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so"))
needs_jvm = pytest.mark.skipif(not LIBJVM.exists(), reason="no JVM for this architecture: no %s" % LIBJVM)

# ThreadSanitizer runs threads of its own in every program: a dump counts them too.
RUNTIME_THREADS = "thread" in SANITIZERS

# Files a sanitizer's runtime makes (and removes) in the temporary directory before the program's
# own code runs: ThreadSanitizer's "tsan.rodata.<pid>". None of the program's.
RUNTIME_FILES = re.compile(r"/tsan\.rodata\.\d+$") if RUNTIME_THREADS else re.compile(r"(?!)")


def threads_of_ours(count, expected):
    """Whether a dump's thread count is the expected one, allowing for a sanitizer's own."""
    return count == expected or (RUNTIME_THREADS and count > expected)


# How much longer the programs take with the sanitizers' checks: a bound on a run's time
# is multiplied by it.
TIME_SCALE = 5 if "thread" in SANITIZERS else 3 if SANITIZERS else 1
