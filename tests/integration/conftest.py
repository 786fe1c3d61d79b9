import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from harness import Headless  # noqa: E402


@pytest.fixture
def app(tmp_path):
    """A headless app in a private home, scheduler off; killed if a test leaves it running."""
    started = []

    def start(*args, **kwargs):
        instance = Headless(tmp_path, args=("--no-scheduler", *args), **kwargs)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.kill()
