"""Sphinx configuration of zub_srm's documentation: API from the docstrings, a gallery made at build time."""

import os
from importlib import metadata

os.environ.setdefault("MPLBACKEND", "Agg")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")  # the widget's module is imported, no window shown

project = "zub_srm"
author = "zub_srm developers"
copyright = "zub_srm developers, MIT License"
release = metadata.version("zub_srm")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "examples", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip"]
suppress_warnings = ["config.cache"]  # sphinx-gallery's configuration holds functions

autodoc_default_options = {"members": True, "undoc-members": False}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

myst_heading_anchors = 3

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",  # napari_widget.py needs a display: shown, not run
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "show_memory": False,
}

plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
plot_rcparams = {"figure.autolayout": True}

html_theme = "alabaster"
html_static_path = ["_static"]
html_theme_options = {"description": "Statistical Region Merging of 2-D images and 3-D volumes", "fixed_sidebar": True}
