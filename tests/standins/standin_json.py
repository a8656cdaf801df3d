"""JSON for the stand-ins that the tests start thousands of times.

Each call of a stand-in starts a new interpreter, and the cost of a start is
mostly the memory pages it touches. The json package imports re (and re
imports enum) only to skip blanks, which costs about a third more than the
rest of a small stand-in; this module reads and writes JSON with the same C
accelerator that json itself uses (_json), so the text written is the text
that json.dumps writes with its default settings (and json.loads reads it).
Text that is not plain valid JSON is handed to json itself, so its errors
(JSONDecodeError, a ValueError) and messages stay json's own.

kxharness.install_standin places this module (compiled) beside every
stand-in it installs; the stand-ins import it from their own directory.
"""
import _json

_BLANKS = " \t\n\r"


class _Context:
    """The settings that _json.make_scanner reads: those of json.loads."""
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


_scan = _json.make_scanner(_Context())


def _not_serializable(o):
    raise TypeError(f"Object of type {o.__class__.__name__} is not JSON serializable")


def loads(text):
    """json.loads(text) for a str."""
    start = len(text) - len(text.lstrip(_BLANKS))
    try:
        value, end = _scan(text, start)
    except (StopIteration, ValueError):
        end = -1
    if end < 0 or text[end:].strip(_BLANKS):
        import json
        return json.loads(text)
    return value


def dumps(value, separators=(", ", ": ")):
    """json.dumps(value) (or with `separators`)."""
    if isinstance(value, str):
        return _json.encode_basestring_ascii(value)
    encode = _json.make_encoder({}, _not_serializable, _json.encode_basestring_ascii, None,
                                separators[1], separators[0], False, False, True)
    return "".join(encode(value, 0))


def load(file):
    """json.load(file)."""
    return loads(file.read())


def dump(value, file):
    """json.dump(value, file)."""
    file.write(dumps(value))
