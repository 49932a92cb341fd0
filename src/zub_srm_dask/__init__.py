"""zub_srm for arrays of any size: Statistical Region Merging chunk by chunk on Dask.

``segment(array, Q)`` takes a 2-D or 3-D Dask (or NumPy) array of uint8, uint16 or uint32
grey levels or float32 or float64 values (``data_range``), with ``mask=`` and
``order_sigma`` as ``zub_srm.segment`` takes them, and returns a lazy Dask array of labels
with the same chunks, numbered 1 to k over the whole array (0 outside a mask).
``zub_srm_dask.zarr_input`` reads images from zarr and OME-Zarr; ``zub_srm_dask.ome_zarr``
writes label images to OME-Zarr; ``zub_srm_dask.cluster`` starts or joins a distributed
cluster, shows progress and turns lost workers into clear errors.

The public API is this package's ``__all__`` and the ``__all__`` of its modules ``chunked``,
``cluster``, ``files`` (OME-Zarr to OME-Zarr), ``zarr_input``, ``ome_zarr``, ``layout``
(the limits of a plan), ``file_store`` and ``output_lock`` (what a run refuses to read or
write over). ``tasks``, ``block_reads``, ``compact``, ``store_state`` and ``visibility`` are
the chunked path's own. The bounds in time of a run are ``zub_srm_common.dask_bounds``'.
"""

try:
    import dask.array  # noqa: F401
except ImportError as error:  # pragma: no cover - the extra is missing
    raise ImportError("zub_srm_dask needs Dask: pip install 'zub_srm[dask]'") from error

from .chunked import DEFAULT_FACE_RULE, DEFAULT_HALO, FACE_RULES, ChunkedSegmentation, prepare, segment

__all__ = ["DEFAULT_FACE_RULE", "DEFAULT_HALO", "FACE_RULES", "ChunkedSegmentation", "prepare", "segment"]
