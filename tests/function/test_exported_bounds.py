"""The module's "auto" and order_sigma bound, exported once (zub_srm.AUTO_Q, MAX_ORDER_SIGMA):
what segment() takes, and what the command, the chunked path and the plugin compare with."""

import numpy as np
import pytest

import zub_srm


def test_auto_q_is_the_q_that_chooses_the_scale():
    rng = np.random.default_rng(5)
    steps = np.kron(np.arange(4).reshape(2, 2) * 60 + 20, np.ones((16, 16)))
    image = np.clip(steps + rng.normal(0, 4, steps.shape), 0, 255).astype(np.uint8)
    _, chosen = zub_srm.segment(image, zub_srm.AUTO_Q, return_q=True)
    assert chosen == zub_srm.estimate_q(image)


@pytest.mark.parametrize(
    "sigma, refused",
    [(zub_srm.MAX_ORDER_SIGMA, False), (np.nextafter(zub_srm.MAX_ORDER_SIGMA, np.inf), True)],
    ids=["the bound", "just beyond"],
)
def test_max_order_sigma_is_the_largest_order_sigma_taken(sigma, refused):
    if refused:
        with pytest.raises(ValueError, match=f"to {zub_srm.MAX_ORDER_SIGMA!r}, not"):
            zub_srm.check_arguments((8, 8), "uint8", order_sigma=sigma)
    else:
        assert zub_srm.check_arguments((8, 8), "uint8", order_sigma=sigma) is None


def test_the_packages_take_the_module_s_names():
    from zub_srm_cli import vocabulary

    assert vocabulary.AUTO_Q is zub_srm.AUTO_Q
    pytest.importorskip("dask.array")
    from zub_srm_dask import chunked

    assert chunked.AUTOMATIC_Q is zub_srm.AUTO_Q
