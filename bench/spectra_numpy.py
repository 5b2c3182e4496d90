"""The processing chain's cost per line of 2048 pixels in numpy (the same steps as
bench_spectra's BM_ChainEveryStep: stored dark, nonlinearity, averaging of 10 lines, boxcar 5,
absorbance), beside the package's chain (kelvane.spectra, the C++ code) on the same lines.

    PYTHONPATH=build/python python3 bench/spectra_numpy.py
"""

import time

import numpy

from kelvane import spectra

PIXELS, AVERAGE, ROUNDS = 2048, 10, 2000
rng = numpy.random.default_rng(1)
lines = rng.integers(1000, 31000, size=(AVERAGE, PIXELS), dtype=numpy.uint16)
dark = numpy.full(PIXELS, 300.0)
reference = numpy.full(PIXELS, 20000.0)
coefficients = [1.0, -1e-6, 1e-12]
kernel = numpy.ones(5) / 5


def numpy_chain(block):
    v = block.astype(numpy.float64) - dark
    v = v / numpy.polynomial.polynomial.polyval(v, coefficients)
    mean = v.mean(axis=0)
    smooth = numpy.convolve(mean, kernel, mode="same")
    return -numpy.log10(smooth / reference)


def per_line(work):
    start = time.perf_counter()
    for _ in range(ROUNDS):
        work()
    return (time.perf_counter() - start) / (ROUNDS * AVERAGE) * 1e9


chain = spectra.ProcessingChain(PIXELS, dark=dark, nonlinearity=coefficients, boxcar=5, quantity="absorbance",
                                reference=reference)
print("numpy chain:            %8.0f ns per line" % per_line(lambda: numpy_chain(lines)))
print("kelvane.spectra chain:  %8.0f ns per line" % per_line(lambda: chain.process(lines)))
print("numpy copy of the lines:%8.0f ns per line" % per_line(lambda: lines.copy()))
