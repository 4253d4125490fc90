"""A board's tests, as a firmware project writes them: they run on flashed boards."""


def test_every_board_was_flashed(tarvel_flashed):
    assert tarvel_flashed and all(result.ok for result in tarvel_flashed.values())


def test_the_results_name_the_image(tarvel_flashed, pytestconfig):
    import tarvel

    crc = tarvel.Firmware(pytestconfig.getoption("--tarvel-firmware")).crc
    assert {result.crc for result in tarvel_flashed.values()} == {crc}
