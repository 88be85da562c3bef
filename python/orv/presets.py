"""Presets: TOML tables of parameter settings, by name from the factory set or from a file.

A preset file holds one table per preset; its keys are parameter names, its values numbers or
enumerator names, and unnamed parameters keep the engine's defaults:

    [slapback]
    dly_type = "tape"
    time = 0.11
"""
from __future__ import annotations

import os
import tomllib
from pathlib import Path
from typing import Any

#: The factory presets, shipped inside the package.
FACTORY = Path(__file__).with_name("factory.toml")


def read(path: str | os.PathLike) -> dict[str, dict[str, Any]]:
    """Every preset in a TOML file, by name. A file without tables is one preset named after the file."""
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    tables = {k: v for k, v in doc.items() if isinstance(v, dict)}
    loose = {k: v for k, v in doc.items() if not isinstance(v, dict)}
    if loose and tables:
        raise ValueError(f"{path}: settings outside a table: {', '.join(loose)}")
    return tables or {Path(path).stem: loose}


def factory() -> dict[str, dict[str, Any]]:
    return read(FACTORY) if FACTORY.exists() else {}


def resolve(name_or_path: str) -> dict[str, dict[str, Any]]:
    """A factory preset's name, or a TOML file's path, as {name: settings}."""
    if os.path.isfile(name_or_path):
        return read(name_or_path)
    known = factory()
    if name_or_path in known:
        return {name_or_path: known[name_or_path]}
    raise ValueError(f"no preset file or factory preset '{name_or_path}'; factory presets: {', '.join(known) or 'none'}")
