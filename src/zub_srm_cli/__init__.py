"""The ``zub-srm`` command: Statistical Region Merging of image files.

``zub-srm segment`` segments one image or stack, ``zub-srm preview`` draws the
segmentation at several scales side by side, and ``zub-srm batch`` segments
many files with a process pool or a Dask cluster. Run ``zub-srm --help``.
"""
