import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from harness import Headless  # noqa: E402


@pytest.fixture
def app(tmp_path):
    """A headless app in a private home, scheduler off unless scheduler=True; killed if a test
    leaves it running."""
    started = []

    def start(*args, scheduler=False, **kwargs):
        flags = () if scheduler else ("--no-scheduler",)
        instance = Headless(tmp_path, args=(*flags, *args), **kwargs)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.kill()
