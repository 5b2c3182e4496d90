#!/usr/bin/python3
"""Takes the README's screenshot of `kelvane view` from a real headless Chromium run against
the virtual camera's mercury-argon lamp, with a camera file holding the virtual grating's
wavelength calibration, so that the profile has its axis in nm and the page its peak table.

Usage: scripts/view_screenshot.py [BUILD_DIR] [OUT_PNG]   (defaults: build, docs/images/view.png)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
OUT = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "docs" / "images" / "view.png")


def wait(driver, script, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script("return " + script)
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {script}")


def post(base, token, path, body):
    request = urllib.request.Request(f"{base}{path}?token={token}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request) as response:
        return json.loads(response.read())


# The virtual camera's default grating (sim/README.md), as a calibration would find it.
DISPERSION = [340.0, 0.25, -8e-6]


def main():
    env = dict(os.environ, TMPDIR="/tmp")
    with tempfile.TemporaryDirectory() as tmp:
        camera_file = Path(tmp) / "KV000001.json"
        camera_file.write_text(json.dumps({
            "serial": "KV000001", "pixels": 2048,
            "wavelength": {"coefficients": DISPERSION, "pixel_range": [0, 2047], "rms_nm": 0.0003,
                           "lamp": "hg-ar", "date": "2026-12-19T08:00:00Z", "lines": []}}))
        view = subprocess.Popen([str(BUILD / "sim" / "kelvane-virtual-camera"), "--pattern", "lamp",
                                 "--lamp", "hg-ar", "--pixels", "2048", "--line-rate", "300",
                                 "--control", f"{tmp}/control", "--",
                                 str(BUILD / "tools" / "kelvane" / "kelvane"), "view", "--camera-file",
                                 str(camera_file), "--port", "0"], stdout=subprocess.PIPE, env=env, text=True)
        url = view.stdout.readline().split(" ", 1)[1].strip()
        base, token = url.split("/?token=")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1500,1900",
                         "--force-device-scale-factor=1", "--hide-scrollbars"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(url)
            driver.execute_script("const c = document.getElementById('d-cmap'); c.value = 'viridis';"
                                  "c.dispatchEvent(new Event('change'));")
            post(base, token, "/api/processing", {"quantity": "counts", "average": 20, "peaks": 8})
            wait(driver, "kv.framesDrawn > 120 && kv.peaks.length > 0")
            # A settings change half-way: the waterfall marks its first line.
            post(base, token, "/api/settings", {"integration_time": 14000})
            wait(driver, "kv.markerRows >= 1")
            drawn = driver.execute_script("return kv.framesDrawn")
            wait(driver, f"kv.framesDrawn > {drawn + 200}")
            profile = driver.find_element("id", "profile")
            ActionChains(driver).move_to_element_with_offset(profile, -int(profile.size["width"] * 0.15), 0).perform()
            wait(driver, "document.getElementById('readout').textContent.startsWith('pixel')")
            time.sleep(0.5)  # let the figures of the last status message settle for the picture
            OUT.parent.mkdir(parents=True, exist_ok=True)
            driver.save_screenshot(str(OUT))
            print(f"wrote {OUT}")
        finally:
            driver.quit()
            view.terminate()
            view.wait(timeout=60)


if __name__ == "__main__":
    main()
