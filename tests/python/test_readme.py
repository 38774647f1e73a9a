"""The README's worked pytest example is the one the test run runs: each of
its files stands in the README as it is."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "simulator" / "python" / "examples"


def test_the_readme_shows_the_example_files_as_they_are():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    names = sorted(p.name for p in EXAMPLES.iterdir() if p.is_file())
    assert names == ["send-sms.sh", "test_send_sms.py"]
    for name in names:
        text = (EXAMPLES / name).read_text(encoding="utf-8")
        assert "\n" + text + "```" in readme, name + " is not in the README as it is"
