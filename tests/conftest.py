"""Hypothesis profiles, the marker for tests that need the plain allocator, napari imported quietly.

HYPOTHESIS_PROFILE picks the profile: "ci" (the default) or "sanitize", fewer
examples for the instrumented build that ci/sanitize.sh runs the suite on.
Tests that set max_examples themselves keep their own count.
"""

import os
import warnings

import pytest
from hypothesis import HealthCheck, settings

# To suggest a patch for a failing property, hypothesis imports libcst, whose
# import warns here; under warnings as errors that would turn the failure
# report into an internal error. Importing it first keeps reports readable.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import libcst  # noqa: F401
    except ImportError:
        pass

settings.register_profile("ci", max_examples=300, deadline=None, print_blob=True)
settings.register_profile(
    "sanitize",
    max_examples=40,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


def _under_address_sanitizer():
    if not os.path.exists("/proc/self/maps"):  # not Linux: the sanitizer builds are Linux's
        return False
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


UNDER_ADDRESS_SANITIZER = _under_address_sanitizer()


def _import_napari_quietly():
    """Wherever napari is installed, its pytest plugin imports napari (and its Qt main window) in
    fixtures used by every test, and that import warns (deprecations of pydantic and others).
    Imported here first, once, with those warnings ignored, the fixtures find it imported."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        try:
            import napari.utils.theme  # noqa: F401
            from napari._qt import qt_main_window  # noqa: F401
        except ImportError:
            pass


def pytest_configure(config):
    if config.pluginmanager.hasplugin("napari"):
        _import_napari_quietly()
    config.addinivalue_line(
        "markers",
        "plain_allocator: needs the C library's allocator; skipped under AddressSanitizer, "
        "which reserves terabytes of address space, aborts instead of throwing "
        "std::bad_alloc and keeps freed blocks in quarantine",
    )


def pytest_collection_modifyitems(config, items):
    if not UNDER_ADDRESS_SANITIZER:
        return
    skip = pytest.mark.skip(reason="needs the plain allocator, not AddressSanitizer's")
    for item in items:
        if item.get_closest_marker("plain_allocator"):
            item.add_marker(skip)
