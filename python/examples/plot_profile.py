#!/usr/bin/python3
"""Captures lines from the first camera and saves two pictures: the profile of one line (and
the mean of all) against the pixel number, and a waterfall of all lines over time.

    plot_profile.py [--lines N] [--pixels P] [--integration-time T] [--output-dir DIR]

The line length P is the number of pixels of the camera's sensor; the stream carries 16-bit
samples and no line markers, so the lines are cut from the stream as it comes, from the open
on. The integration time is CPU2's register value, in the camera's unit.
"""

import argparse
import os
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import kelvane  # noqa: E402


def capture(lines, pixels, integration_time):
    cameras = kelvane.list_cameras()
    if not cameras:
        sys.exit("plot_profile: no camera attached")
    with kelvane.Camera.open(index=0) as cam:
        if integration_time is not None:
            cam.integration_time = integration_time
        # A fresh stream starts on a line boundary, and whole lines keep it there.
        data = cam.lines(lines, pixels, timeout=30.0)
        return cameras[0], data


def plot_profile(info, data, path):
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    ax.plot(data[-1], linewidth=0.8, label="last line")
    ax.plot(data.mean(axis=0), linewidth=0.8, label="mean of %d lines" % len(data))
    ax.set_xlabel("pixel")
    ax.set_ylabel("sample (16-bit)")
    ax.set_xlim(0, data.shape[1] - 1)
    ax.set_title("Profile, camera %s" % info.serial)
    ax.legend(loc="upper right")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_waterfall(info, data, path):
    fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
    image = ax.imshow(data, aspect="auto", interpolation="nearest", cmap="viridis",
                      extent=(0, data.shape[1], data.shape[0], 0))
    ax.set_xlabel("pixel")
    ax.set_ylabel("line")
    ax.set_title("Waterfall, camera %s" % info.serial)
    fig.colorbar(image, ax=ax, label="sample (16-bit)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=200, help="number of lines (200)")
    parser.add_argument("--pixels", type=int, default=2048, help="pixels per line (2048)")
    parser.add_argument("--integration-time", type=int, default=None,
                        help="integration time to set first (default: leave as is)")
    parser.add_argument("--output-dir", default=".", help="directory of the pictures (.)")
    args = parser.parse_args()

    info, data = capture(args.lines, args.pixels, args.integration_time)
    os.makedirs(args.output_dir, exist_ok=True)
    profile = os.path.join(args.output_dir, "profile.png")
    waterfall = os.path.join(args.output_dir, "waterfall.png")
    plot_profile(info, data, profile)
    plot_waterfall(info, data, waterfall)
    print("%d lines of %d pixels from %s: %s, %s" % (data.shape[0], data.shape[1], info.serial,
                                                       profile, waterfall))


if __name__ == "__main__":
    main()
