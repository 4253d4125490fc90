"""A board's tests, as a firmware project writes them: they run on flashed boards."""

import tarvel


def test_board_is_flashed_with_the_image(tarvel_board, pytestconfig):
    files = pytestconfig.getoption("--tarvel-firmware")
    base = pytestconfig.getoption("--tarvel-base")
    with tarvel.Firmware(*files, base=None if base is None else int(base, 0)) as fw:
        assert tarvel_board.ok and tarvel_board.crc == fw.crc
        assert tarvel_board.result.device_crc == fw.crc
        assert tarvel_board.result.bytes == fw.length


def test_all_every_board_was_flashed(tarvel_flashed, pytestconfig):
    assert tarvel_flashed and all(result.ok for result in tarvel_flashed.values())
