"""What zub_srm's Python packages share: the numbers and helpers that the command line
(``zub_srm_cli``), the chunked path (``zub_srm_dask``) and the napari plugin agree on, each
owned here once. Internal: it needs neither Dask nor napari, so that every package can import
it, and its names may change between releases."""
