"""Against the virtual cameras: listing, opening, one camera at a time, settings, errors.

The test command plugs in KELVANE_TEST_CAMERAS cameras with the serial numbers of
KELVANE_TEST_SERIALS (comma-separated) and the sensor type KELVANE_TEST_SENSOR_TYPE.
"""

import os

import pytest

import kelvane

from conftest import CAMERAS

pytestmark = pytest.mark.camera

SERIALS = [s for s in os.environ.get("KELVANE_TEST_SERIALS", "").split(",") if s]
SENSOR_TYPE = int(os.environ.get("KELVANE_TEST_SENSOR_TYPE", "0x1000"), 0)


def raises_code(code):
    """Context manager: expects a KelvaneError with this code and the library's text for it."""
    class Expect:
        def __enter__(self):
            self.raised = pytest.raises(kelvane.KelvaneError)
            self.info = self.raised.__enter__()
            return self.info

        def __exit__(self, *exc):
            suppressed = self.raised.__exit__(*exc)
            assert self.info.value.code == code
            assert self.info.value.message == kelvane.error_string(code)
            return suppressed
    return Expect()


class TestListing:
    def test_lists_every_camera_with_its_records(self):
        cameras = kelvane.list_cameras()
        assert [c.index for c in cameras] == list(range(CAMERAS))
        assert sorted(c.serial for c in cameras) == sorted(SERIALS)  # in the bus's order
        for camera in cameras:
            assert camera.vendor and camera.product
            assert 0 <= camera.mcu1_version <= 0xFFFF
            assert camera.mcu1_version == kelvane.lib.ls_getmcu1version(camera.index)

    def test_listing_closes_the_open_camera(self):
        cam = kelvane.Camera.open(index=0)
        kelvane.list_cameras()
        assert cam.closed
        assert kelvane.current_camera() is None


class TestOpen:
    @pytest.mark.parametrize("index", range(CAMERAS))
    def test_by_index(self, index):
        listed = kelvane.list_cameras()[index]
        with kelvane.Camera.open(index=index) as cam:
            assert not cam.closed
            assert cam.info == listed
            assert kelvane.lib.ls_currentdeviceindex() == index
            assert kelvane.current_camera() is cam
        assert cam.closed
        assert kelvane.lib.ls_currentdeviceindex() == -1

    @pytest.mark.parametrize("serial", SERIALS)
    def test_by_serial(self, serial):
        listed = {c.serial: c for c in kelvane.list_cameras()}
        with kelvane.Camera.open(serial=serial) as cam:
            assert cam.info == listed[serial]

    @pytest.mark.parametrize("serial", ["NOSUCH", SERIALS[0].lower() if SERIALS else "x",
                                        SERIALS[0][:-1] if SERIALS else "y"])
    def test_unknown_serial_raises(self, serial):
        with raises_code(kelvane.KQ_ERR_SERIAL_NUM_NOT_FOUND):
            kelvane.Camera.open(serial=serial)

    def test_index_outside_the_list_raises(self):
        with raises_code(kelvane.KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE):
            kelvane.Camera.open(index=CAMERAS)

    def test_index_and_serial_together_are_refused(self):
        with pytest.raises(ValueError):
            kelvane.Camera.open(index=0, serial=SERIALS[0])

    def test_opening_a_second_closes_the_first(self):
        first = kelvane.Camera.open(index=0)
        second = kelvane.Camera.open(index=CAMERAS - 1)
        assert first.closed and not second.closed
        with raises_code(kelvane.KQ_ERR_USB_INVALID_HANDLE):
            first.power_pins
        first.close()  # closing it again does nothing to the open camera
        assert not second.closed
        second.close()

    def test_a_failed_open_still_closes_the_first(self):
        first = kelvane.Camera.open(index=0)
        with raises_code(kelvane.KQ_ERR_SERIAL_NUM_NOT_FOUND):
            kelvane.Camera.open(serial="NOSUCH")
        assert first.closed
        assert kelvane.lib.ls_currentdeviceindex() == -1

    def test_context_manager_closes_on_an_exception(self):
        with pytest.raises(ZeroDivisionError):
            with kelvane.Camera.open(index=0) as cam:
                1 / 0
        assert cam.closed
        assert kelvane.lib.ls_currentdeviceindex() == -1
        assert kelvane.current_camera() is None

    def test_a_closed_camera_refuses_use(self, camera):
        camera.close()
        with raises_code(kelvane.KQ_ERR_USB_INVALID_HANDLE):
            camera.read(16)


class TestDeviceCommands:
    def test_sensor_record_and_catalogue_entry(self, camera):
        assert camera.sensor_type == SENSOR_TYPE
        record = camera.sensor_record()
        assert record[0] == SENSOR_TYPE

    def test_sensor_entry(self, camera):
        assert camera.sensor == kelvane.sensor_info(SENSOR_TYPE)

    def test_power_pins_and_endpoint_status_are_bytes(self, camera):
        assert 0 <= camera.power_pins <= 255
        assert 0 <= camera.ep6_status <= 255
        camera.reset_fifo()

    def test_guarded_command_with_a_wrong_key_raises(self, camera):
        with raises_code(kelvane.KQ_ERR_POWER_SECURITY):
            camera.power_supply(1, 0x12345678)

    def test_guarded_command_with_the_key(self, camera):
        key = int(os.environ["KELVANE_TEST_CONFIRMATION_KEY"], 0)
        camera.data_write_protect(0, key)
        camera.code_write_protect(0, key)


class TestCpu2Registers:
    @pytest.mark.parametrize("value", [10, 1000, 2147483647, 2147483648, 4260000000])
    def test_integration_time_round_trip(self, camera, value):
        # the TCD1304's whole range, whose longest time needs all 32 unsigned bits
        camera.integration_time = value
        assert camera.integration_time == value

    @pytest.mark.parametrize("value", [9, 4260000001, 2**32 - 1])
    def test_integration_time_outside_the_sensors_limits_is_refused(self, camera, value):
        before = camera.integration_time
        with pytest.raises(ValueError, match=r"outside the limits of sensor TCD1304 \(0x1004\): 10 to 4260000000 µs"):
            camera.integration_time = value
        with pytest.raises(ValueError, match="outside the limits"):
            camera.apply_settings(2048, integration_time=value)
        assert camera.integration_time == before
        camera.set_integration_time(value, force=True)
        assert camera.integration_time == value

    @pytest.mark.parametrize("name, value, stored", [("mode", 2, 2), ("mode", 6, 2), ("mode", 0, 0),
                                                     ("state", 1, 1), ("state", 3, 1), ("state", 0, 0)])
    def test_mode_and_state_round_trip(self, camera, name, value, stored):
        setattr(camera, name, value)
        assert getattr(camera, name) == stored

    def test_identity(self, camera):
        assert 0 <= camera.cpu2_version <= 0xFFFF
        assert 0 <= camera.cpu2_sensor_type <= 0xFFFF
        assert isinstance(camera.cpu2_packet_length, int)
        assert camera.custom_firmware >= 0


class TestAdc:
    def test_gains_round_trip(self, camera):
        camera.gains = (1, 2, 3)
        assert camera.gains == (1, 2, 3)
        camera.gains = 0x1F
        assert camera.gains == (0x1F, 0x1F, 0x1F)
        camera.red_gain = 7
        assert (camera.red_gain, camera.gains) == (7, (7, 0x1F, 0x1F))

    def test_offsets_round_trip(self, camera):
        camera.offsets = (10, 20, 30)
        assert camera.offsets == (10, 20, 30)
        camera.blue_offset = 0x3FF  # a single register keeps 9 bits
        assert camera.offsets == (10, 20, 0x1FF)

    def test_config_and_mux_are_masked_for_the_sensor(self, camera):
        entry = kelvane.sensor_info(SENSOR_TYPE)
        camera.adc_config = 0xFFFF
        assert camera.adc_config == (0xFFFF & entry.config_mask) | entry.config_bits
        camera.adc_mux = 0
        assert camera.adc_mux == entry.mux_bits

    def test_all_registers(self, camera):
        registers = camera.adc_registers()
        assert list(registers) == ["adc_config", "adc_mux", "red_gain", "green_gain", "blue_gain",
                                   "red_offset", "green_offset", "blue_offset"]
        assert registers["red_gain"] == camera.red_gain


class TestI2c:
    @pytest.mark.parametrize("length", [0, 65])
    def test_length_outside_1_to_64_raises(self, camera, length):
        with raises_code(kelvane.KQ_ERR_I2C_INVALID_SIZE):
            camera.i2c_read(0xA0, length)
        with raises_code(kelvane.KQ_ERR_I2C_INVALID_SIZE):
            camera.i2c_write(0xA0, bytes(length))

    def test_frequency_round_trip(self, camera):
        for setting, stored in [(1, 1), (0, 0), (3, 1)]:
            camera.i2c_frequency = setting
            assert camera.i2c_frequency == stored
