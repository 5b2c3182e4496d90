"""kelvane view's page in a real headless Chromium: what it shows, its settings form, two pages at
once, and a camera that goes away and comes back."""
import base64
import json
import re
import statistics
import struct
import subprocess

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import TOOL, environment
from view_support import DARK_LEVEL, PEAK_PIXELS, PIXELS, View, chromium, view, wait_page  # noqa: F401 (fixture)


@pytest.fixture
def page(view):
    driver = chromium()
    driver.get(view.url)
    yield driver
    driver.quit()


def profile_when_drawn(driver, after_line=-1):
    """The profile the page holds, once it has drawn a line after after_line."""
    return wait_page(driver, f"kv.profile && kv.lastLine > {after_line} && kv.profile", "a drawn profile")


def level(profile):
    return statistics.median(profile) - DARK_LEVEL


def test_page_shows_the_camera_and_the_spectrums_peaks(page):
    wait_page(page, "kv.status && document.getElementById('c-serial').textContent == 'KV000001'", "the serial")
    # Not calibrated: the profile runs along the pixels.
    assert wait_page(page, "kv.profileRange && kv.profileTitles", "the profile") == {"x": "Pixel", "y": "Counts"}
    assert "ILX554B" in page.find_element("id", "c-sensor").text
    assert "KV000001" in page.find_element("id", "camera-title").text
    wait_page(page, "document.getElementById('state').textContent == 'streaming'", "the streaming state")
    profile = profile_when_drawn(page)
    assert len(profile) == PIXELS
    for at in PEAK_PIXELS:
        near = max(range(at - 3, at + 4), key=lambda i: profile[i])
        # An emission line stands far above the continuum 40 pixels to either side.
        assert profile[near] > profile[at - 40] + 5000 and profile[near] > profile[at + 40] + 5000, at
    highest = max(range(PIXELS), key=lambda i: profile[i])
    assert abs(highest - PEAK_PIXELS[0]) <= 3
    assert wait_page(page, "kv.framesDrawn >= 5 && kv.framesDrawn", "frames")
    csv = page.execute_script("return kv.profileCsv()").splitlines()
    assert csv[0] == "pixel,value" and len(csv) == PIXELS + 1
    assert csv[1].split(",")[0] == "0" and csv[-1].startswith(f"{PIXELS - 1},")
    # The waterfall saved as PNG: one column per pixel, one row per waterfall row.
    png = base64.b64decode(page.execute_script("return kv.waterfallDataUrl()").split(",", 1)[1])
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (PIXELS, 300)


def test_integration_time_from_the_page_is_read_back_and_changes_the_level(page, view):
    before = level(profile_when_drawn(page))
    wait_page(page, "document.getElementById('s-inttime').value == '10000'", "the form filled in")
    field = page.find_element("id", "s-inttime")
    field.clear()
    field.send_keys("20000")
    page.find_element("id", "s-apply").click()
    wait_page(page, "kv.settingsMessage.startsWith('applied')", "the change applied")
    assert page.find_element("id", "s-inttime").get_attribute("value") == "20000"
    assert view.status()["settings"]["integration_time"] == 20000
    # The lines read after the change have twice the signal; the waterfall marks the first.
    wait_page(page, "kv.markerRows >= 1", "the marker row")
    # Lines already in the ring buffer at the change keep the old level; wait for the new one.
    median = f"kv.profile.slice().sort((a, b) => a - b)[{PIXELS // 2}]"
    after = wait_page(page, f"kv.profile && {median} - {DARK_LEVEL} > 1.8 * {before} && {median} - {DARK_LEVEL}",
                      "the doubled level")
    assert after / before < 2.2, (before, after)


def test_a_value_outside_the_sensors_limits_is_refused_in_the_page(page, view):
    wait_page(page, "document.getElementById('s-inttime').value == '10000'", "the form filled in")
    assert "1053 to 2100000000" in page.find_element("id", "s-limits").text
    field = page.find_element("id", "s-inttime")
    field.clear()
    field.send_keys("5")
    page.execute_script("document.getElementById('settings').requestSubmit()")
    message = wait_page(page, "kv.settingsMessage.includes('outside') && kv.settingsMessage", "the refusal")
    assert "1053 to 2100000000" in message
    assert view.status()["settings"]["integration_time"] == 10000


def token_stays_out_of_sight(driver, view):
    """The address shows no token, no cookie holds it, and no request carried it in its URL."""
    assert "token" not in driver.execute_script("return location.href")
    assert view.token not in driver.current_url
    assert driver.execute_script("return document.cookie") == ""
    assert driver.get_cookies() == []
    urls = driver.execute_script("return performance.getEntriesByType('resource').map((e) => e.name)")
    assert any("/api/" in u for u in urls), urls
    assert not any(view.token in u for u in urls), urls


def apply_integration_time(driver, value):
    """Applies an integration time from the page's form; the page shows the camera's answer."""
    wait_page(driver, "document.getElementById('s-inttime').value != ''", "the form filled in")
    field = driver.find_element("id", "s-inttime")
    field.clear()
    field.send_keys(str(value))
    driver.find_element("id", "s-apply").click()
    wait_page(driver, f"kv.settingsMessage == 'applied; integration time now {value} µs'", "the change applied")


def test_the_token_leaves_the_address_and_a_reload_keeps_working(page, view):
    wait_page(page, "kv.framesDrawn >= 3 && kv.darkVersion >= 0", "frames and the dark reference asked for")
    token_stays_out_of_sight(page, view)
    page.refresh()
    wait_page(page, "kv.framesDrawn >= 3", "frames after the reload")
    apply_integration_time(page, 12000)
    assert view.status()["settings"]["integration_time"] == 12000
    token_stays_out_of_sight(page, view)
    # A second tab opened with the printed address works beside the first.
    first = page.current_window_handle
    page.switch_to.new_window("tab")
    page.get(view.url)
    wait_page(page, "kv.framesDrawn >= 3", "frames in the second tab")
    apply_integration_time(page, 13000)
    assert view.status()["settings"]["integration_time"] == 13000
    token_stays_out_of_sight(page, view)
    view.wait_status(lambda s: s["pages"] == 2, "two pages")
    page.switch_to.window(first)
    drawn = page.execute_script("return kv.framesDrawn")
    wait_page(page, f"kv.framesDrawn > {drawn + 5}", "frames in the first tab")


def test_a_page_served_over_https_streams_over_wss(tmp_path):
    from test_view_transport import make_certificate
    cert, key = make_certificate(tmp_path)
    v = View(tmp_path / "view", view_args=("--tls-cert", str(cert), "--tls-key", str(key)))
    driver = chromium("--ignore-certificate-errors")  # the test's own certificate
    try:
        driver.get(v.url)
        wait_page(driver, "kv.framesDrawn >= 3", "frames over wss")
        assert driver.execute_script("return location.href") == f"https://127.0.0.1:{v.port}/"
        apply_integration_time(driver, 12000)
    finally:
        driver.quit()
        assert v.stop() == 0, v.stderr


def test_a_page_opened_without_the_token_says_so(view):
    driver = chromium()
    try:
        driver.get(view.base + "/")
        wait_page(driver, "document.getElementById('state').textContent.startsWith('no token')", "the message")
        assert view.status()["pages"] == 0
    finally:
        driver.quit()


def test_two_pages_both_update_and_closing_one_leaves_the_other(view):
    first, second = chromium(), chromium()
    try:
        for driver in (first, second):
            driver.get(view.url)
            wait_page(driver, "kv.framesDrawn >= 3", "frames on both pages")
        view.wait_status(lambda s: s["pages"] == 2, "two pages")
        first.quit()
        first = None
        view.wait_status(lambda s: s["pages"] == 1, "one page left")
        drawn = second.execute_script("return kv.framesDrawn")
        line = second.execute_script("return kv.lastLine")
        wait_page(second, f"kv.framesDrawn >= {drawn + 10} && kv.lastLine > {line}", "frames after the close")
        assert second.execute_script("return kv.connected")
    finally:
        for driver in (first, second):
            if driver:
                driver.quit()


def test_the_page_shows_a_lost_camera_and_streams_on_after_it_comes_back(page, view):
    wait_page(page, "document.getElementById('state').textContent == 'streaming'", "streaming")
    assert page.execute_script("return kv.problems") == []
    assert not page.find_element("id", "problems").is_displayed()
    view.control("unplug")
    wait_page(page, "document.getElementById('state').textContent == 'camera lost'", "camera lost")
    assert "lost" in page.find_element("id", "state").get_attribute("class")
    # Said in plain words above the plots while it lasts.
    wait_page(page, "kv.problems.length == 1", "the problem shown")
    problem = page.find_element("id", "problems")
    assert problem.is_displayed() and "camera does not answer" in problem.text and "unplugged" in problem.text
    assert page.find_element("id", "f-state").text == "camera lost"
    line = page.execute_script("return kv.lastLine")
    view.control("plug")
    wait_page(page, "document.getElementById('state').textContent == 'streaming'", "streaming again")
    wait_page(page, "kv.problems.length == 0", "the problem gone")
    assert not page.find_element("id", "problems").is_displayed()
    # The line count goes on across the replug.
    drawn = page.execute_script("return kv.framesDrawn")
    wait_page(page, f"kv.framesDrawn > {drawn + 5} && kv.lastLine > {line}", "frames after the replug")
    wait_page(page, "kv.status.reconnects == 1", "the reconnect counted")


def test_pause_holds_the_display_while_acquisition_goes_on_and_colours_repaint_the_held_rows(page, view):
    profile_when_drawn(page)
    wait_page(page, "kv.waterfallRows >= 20", "rows in the waterfall")
    page.find_element("id", "d-pause").click()
    held = page.execute_script("return kv.profile")
    # The plot says so: the mark in its top left corner, read back from the canvas.
    mark = page.execute_script("const a = PlotAxis.area(document.getElementById('profile'));"
                               "return Array.from(document.getElementById('profile').getContext('2d')"
                               ".getImageData(a.left + 12, a.top + 12, 1, 1).data)")
    assert mark[0] > 200 and mark[2] < 100, mark
    lines = view.status()["lines"]
    view.wait_status(lambda s: s["lines"] > lines + 100, "acquisition going on")
    drawn = page.execute_script("return kv.framesDrawn")
    wait_page(page, f"kv.framesDrawn > {drawn + 3}", "frames while paused")
    assert page.execute_script("return kv.profile") == held
    # While paused no row comes in: a change of colours or levels repaints the old rows.
    rows = page.execute_script("return kv.waterfallRows")
    oldest, column = rows - 1, PEAK_PIXELS[0]
    colour = f"return kv.waterfall.colourAt({column}, {oldest})"
    grey = page.execute_script(colour)
    assert grey[0] == grey[1] == grey[2], grey
    Select(page.find_element("id", "d-cmap")).select_by_value("viridis")
    viridis = page.execute_script(colour)
    assert not viridis[0] == viridis[1] == viridis[2], viridis
    # Fixed levels: the row's own value through the colour map.
    page.execute_script("document.getElementById('d-lo').value = 0; document.getElementById('d-hi').value = 65535")
    Select(page.find_element("id", "d-levels")).select_by_value("fixed")
    expected = page.execute_script(f"const v = kv.waterfall.rows[{oldest}].samples[{column}];"
                                   "const k = Math.round(v / 65535 * 255) * 3, lut = buildLut('viridis');"
                                   "return [lut[k], lut[k + 1], lut[k + 2]]")
    assert page.execute_script(colour) == expected
    assert page.execute_script("return kv.waterfallRows") == rows
    page.find_element("id", "d-pause").click()
    wait_page(page, "JSON.stringify(kv.profile) != " + repr(str(held).replace(" ", "")), "the display moving on")


def set_average(driver, value):
    driver.execute_script("const n = document.getElementById('d-average'); n.value = arguments[0];"
                          "n.dispatchEvent(new Event('change'));", value)


def test_mean_and_dark_subtraction(page, view):
    profile_when_drawn(page)
    page.execute_script("document.querySelector('input[name=show][value=mean]').click()")
    # Beyond the field's limit: clamped, and the page says so.
    set_average(page, 5000)
    view.wait_status(lambda s: s["average"] == 1000, "the mean of 1000 lines")
    assert page.find_element("id", "d-average-note").text == "clamped to 1000"
    wait_page(page, "document.getElementById('d-average').value == '1000'", "the clamped value shown")
    set_average(page, 25)
    view.wait_status(lambda s: s["average"] == 25, "the mean of 25 lines")
    assert page.find_element("id", "d-average-note").text == ""
    page.find_element("id", "d-dark").click()
    wait_page(page, "kv.dark && kv.dark.length == %d" % PIXELS, "the dark reference")
    # The server subtracts it once the quantity is chosen on the page.
    page.execute_script("const q = document.getElementById('p-quantity'); q.value = 'dark subtracted';"
                        "q.dispatchEvent(new Event('change'));")
    wait_page(page, "kv.quantity == 'dark subtracted'", "frames of the dark-subtracted quantity")
    line = page.execute_script("return kv.lastLine")
    wait_page(page, f"kv.lastLine > {line} + 20", "lines after the dark")
    # The dark was taken from the same light: what is left is noise around 0.
    profile = wait_page(page, "kv.profile", "the profile")
    assert abs(statistics.median(profile)) < 40
    assert "dark of 100 lines" in page.find_element("id", "d-dark-note").text


def test_peak_table_and_record_button(tmp_path):
    v = View(tmp_path / "view", view_args=["--record-dir", str(tmp_path)])
    driver = chromium()
    try:
        driver.get(v.url)
        # The spectrum's three emission lines head the table of the mean's peaks.
        wait_page(driver, "document.querySelectorAll('#p-peaks-table tbody tr').length >= 3", "the peak table")
        pixels = driver.execute_script("return Array.from(document.querySelectorAll('#p-peaks-table tbody tr'),"
                                       " (row) => Number(row.cells[0].textContent))")
        for at in PEAK_PIXELS:
            assert min(abs(p - at) for p in pixels) < 2, (at, pixels)
        driver.find_element("id", "p-record").click()
        wait_page(driver, "kv.recording && kv.recording.active && kv.recording.lines_written > 10", "recording")
        assert "recording to " + str(tmp_path) in driver.find_element("id", "p-record-note").text
        driver.find_element("id", "p-record").click()
        wait_page(driver, "document.getElementById('p-record-note').textContent.startsWith('recorded ')",
                  "the recording ended")
        assert len(list(tmp_path.glob("kelvane-KV000001-*.h5"))) == 1
    finally:
        driver.quit()
        assert v.stop() == 0, v.stderr


def test_saturated_samples_are_marked(tmp_path):
    from view_support import View
    bright = View(tmp_path, camera=("--gain", "3"))  # the emission lines pass full scale
    driver = chromium()
    try:
        driver.get(bright.url)
        text = wait_page(driver, "document.getElementById('saturation').textContent", "the saturation mark")
        count = int(text.split(":")[1].split()[0])
        profile = profile_when_drawn(driver)
        assert 0 < count < PIXELS // 4
        assert max(profile) == 65535
    finally:
        driver.quit()
        assert bright.stop() == 0, bright.stderr


def test_no_saturation_mark_below_full_scale(page):
    profile = profile_when_drawn(page)
    wait_page(page, "kv.framesDrawn >= 3", "frames")
    assert max(profile) < 65535
    assert page.find_element("id", "saturation").text == ""


# The virtual camera's spectrum taken through a grating: nm of pixel p = c0 + c1 p + c2 p².
DISPERSION = [340.0, 0.25, -8e-06]


def nm_of(p):
    return sum(c * p ** k for k, c in enumerate(DISPERSION))


def calibrated_view(tmp_path):
    """A view of a camera with a wavelength calibration from its camera file."""
    camera_file = tmp_path / "KV000001.json"
    camera_file.write_text(json.dumps({
        "serial": "KV000001", "pixels": PIXELS,
        "wavelength": {"coefficients": DISPERSION, "pixel_range": [0, PIXELS - 1], "rms_nm": 0.01,
                       "lamp": "hg-ar", "date": "2026-12-19T04:20:25Z", "lines": []}}))
    v = View(tmp_path / "view", view_args=("--camera-file", str(camera_file)))
    driver = chromium()
    driver.get(v.url)
    profile_when_drawn(driver)
    return v, driver


def drag(driver, element, start, by, shift=False):
    """A drag on element from start (offset from its centre, CSS pixels) by (dx, dy)."""
    chain = ActionChains(driver).move_to_element_with_offset(element, *start)
    if shift:
        chain = chain.key_down(Keys.SHIFT)
    chain = chain.click_and_hold().move_by_offset(*by).release()
    if shift:
        chain = chain.key_up(Keys.SHIFT)
    chain.perform()


def test_a_calibrated_profile_in_nm_zoomed_panned_reset_and_held(tmp_path):
    v, driver = calibrated_view(tmp_path)
    try:
        wait_page(driver, "kv.profileTitles.x == 'Wavelength (nm)'", "the wavelength axis")
        assert driver.execute_script("return kv.profileTitles.y") == "Counts"
        # The value axis's title names the quantity shown and its unit.
        titles = driver.execute_script("return arguments[0].map((p) => quantityOf(p).title)", [
            None, {"quantity": "counts", "unit": "counts"}, {"quantity": "dark subtracted"},
            {"quantity": "transmittance", "unit": "%"}, {"quantity": "reflectance", "unit": "%"},
            {"quantity": "absorbance", "unit": "AU"}])
        assert titles == ["Counts", "Counts", "Dark subtracted (counts)", "Transmittance (%)", "Reflectance (%)",
                          "Absorbance (AU)"]
        ticks = [float(t) for t in driver.execute_script("return kv.profileTicks")]
        assert len(ticks) >= 4 and nm_of(0) <= min(ticks) and max(ticks) <= nm_of(PIXELS - 1), ticks
        canvas = driver.find_element("id", "profile")
        ActionChains(driver).move_to_element_with_offset(canvas, 40, 0).perform()
        readout = wait_page(driver, "kv.readout", "the read-out")
        pixel, nm = re.fullmatch(r"pixel (\d+) · ([\d.]+) nm · [\d.]+ counts", readout).groups()
        assert abs(float(nm) - nm_of(int(pixel))) < 0.01, readout
        # A box over the middle of the plot zooms to it; a double-click shows all again.
        drag(driver, canvas, (-200, -60), (300, 120))
        zoomed = wait_page(driver, f"kv.profileRange.x1 - kv.profileRange.x0 < {PIXELS - 1} && kv.profileRange", "zoom")
        assert 0 < zoomed["x0"] < int(pixel) < zoomed["x1"] < PIXELS - 1, zoomed
        assert zoomed["y1"] < 65535
        assert driver.execute_script("return [kv.waterfall.shown.range.x0, kv.waterfall.shown.range.x1]") == \
            [zoomed["x0"], zoomed["x1"]]  # the waterfall shows the same part of the line
        ticks = [float(t) for t in driver.execute_script("return kv.profileTicks")]
        assert nm_of(zoomed["x0"]) <= min(ticks) and max(ticks) <= nm_of(zoomed["x1"]), (ticks, zoomed)
        # Shift-drag pans: the same width, further along the line.
        drag(driver, canvas, (100, 0), (-100, 0), shift=True)
        panned = wait_page(driver, f"kv.profileRange.x0 > {zoomed['x0']} + 1 && kv.profileRange", "the pan")
        assert panned["x1"] - panned["x0"] == pytest.approx(zoomed["x1"] - zoomed["x0"])
        ActionChains(driver).double_click(canvas).perform()
        wait_page(driver, f"kv.profileRange.x0 == 0 && kv.profileRange.x1 == {PIXELS - 1} "
                          "&& kv.profileRange.y0 == 0 && kv.profileRange.y1 == 65535", "all of the line again")
        # The waterfall follows the profile's range and reads out wavelengths too.
        waterfall = driver.find_element("id", "waterfall")  # near its top, where the newest rows are
        ActionChains(driver).move_to_element_with_offset(waterfall, 0, 20 - waterfall.size["height"] // 2).perform()
        readout = wait_page(driver, "kv.waterfallReadout", "the waterfall's read-out")
        assert re.fullmatch(r"pixel \d+ · [\d.]+ nm · lines? \d+(–\d+)?, [\d.]+ s ago · [\d.]+ counts.*", readout), readout
        # Up to three held traces to compare with; the profile saved as PNG as shown.
        hold = driver.find_element("id", "p-hold")
        for n in (1, 2, 3):
            hold.click()
            wait_page(driver, f"kv.held.length == {n}", f"{n} held")
        assert not hold.is_enabled()
        assert driver.execute_script("return kv.plot.hold('a fourth')") is False
        held = driver.execute_script("return kv.held")
        assert len(held) == 3 and len({h["colour"] for h in held}) == 3
        entries = driver.find_elements("css selector", "#held-legend .held")
        assert len(entries) == 3
        entries[1].find_element("tag name", "button").click()
        wait_page(driver, "kv.held.length == 2", "one cleared")
        assert [h["label"] for h in driver.execute_script("return kv.held")] == [held[0]["label"], held[2]["label"]]
        assert hold.is_enabled()
        size = driver.execute_script("const c = document.getElementById('profile'); return [c.width, c.height]")
        png = base64.b64decode(driver.execute_script("return kv.profileDataUrl()").split(",", 1)[1])
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and list(struct.unpack(">II", png[16:24])) == size
    finally:
        driver.quit()
        assert v.stop() == 0, v.stderr
