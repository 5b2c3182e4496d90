"""kelvane view after the camera was unplugged and plugged in again: the settings applied
through the view are put back and read back, or the page says loudly that they are not."""
import pytest

from view_support import View, chromium, wait_page


@pytest.fixture
def view(tmp_path):
    v = View(tmp_path)
    yield v
    assert v.stop() == 0, v.stderr


@pytest.fixture
def page(view):
    driver = chromium()
    driver.get(view.url)
    wait_page(driver, "kv.status", "the first status")
    yield driver
    driver.quit()


def replug(view, *faults):
    """Unplugs the camera and plugs it in again, with faults for the camera that returns."""
    view.control("unplug")
    view.wait_status(lambda s: s["state"] == "camera lost", "camera lost")
    for fault in faults:
        view.control("control-fault " + fault)
    view.control("plug")
    return view.wait_status(lambda s: s["reconnects"] == 1 and s["restore"]["state"], "settings put back")


def test_settings_applied_through_the_view_are_restored_after_a_replug(view, page):
    code, body = view.post("/api/settings", {"integration_time": 30000, "gains": [5, 6, 7]})
    assert code == 200, body
    assert view.status()["restore"] == {"state": "", "message": ""}
    marked = wait_page(page, "kv.markerRows", "the change marked in the waterfall")
    back = replug(view)
    # The camera came back with its power-on settings; the view put its own back and read them.
    assert back["settings"]["integration_time"] == 30000
    assert back["settings"]["gains"] == [5, 6, 7]
    assert back["restore"]["state"] == "restored"
    assert back["restore"]["message"].startswith("settings restored after reconnect")
    assert "integration time 30000" in back["restore"]["message"]
    view.wait_status(lambda s: s["state"] == "streaming", "stream after replug")
    wait_page(page, "document.getElementById('s-message').textContent.startsWith("
                    "'settings restored after reconnect')", "the page saying so")
    # The waterfall marks the first line taken with the settings put back.
    wait_page(page, f"kv.markerRows > {marked}", "a marked waterfall row")


def test_a_setting_that_cannot_be_put_back_is_a_loud_error(view, page):
    code, body = view.post("/api/settings", {"integration_time": 30000})
    assert code == 200, body
    # The camera returns refusing every write to CPU2 (the integration time's way in).
    back = replug(view, "32/out:stall")
    assert back["restore"]["state"] == "failed"
    assert back["restore"]["message"].startswith("settings NOT restored after reconnect")
    assert back["settings"]["integration_time"] == 10000, "the read-back shows the camera's own value"
    wait_page(page, "document.getElementById('state').textContent == 'settings not restored' && "
                    "document.getElementById('state').className.includes('state-lost')", "the page's error state")
    wait_page(page, "document.getElementById('s-message').className.includes('error') && "
                    "document.getElementById('s-message').textContent.startsWith('settings NOT restored')",
              "the reason on the page")
