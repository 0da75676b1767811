"""merlox.Card: the watchdog on leaving the block, argument checks, and the
operations as a program uses them."""

import math
from types import ModuleType
from typing import Callable

import pytest

import merlox
from merlox import sim


@pytest.mark.parametrize("stop_on_exit, running_after", [(True, False), (False, True)])
@pytest.mark.parametrize("ends_by_exception", [False, True])
def test_leaving_the_block_stops_the_watchdog_unless_told_not_to(
        card: int, stop_on_exit: bool, running_after: bool, ends_by_exception: bool) -> None:
    try:
        with merlox.Card(0, stop_on_exit=stop_on_exit) as opened:
            assert opened.set_timeout(30) == 30.0
            opened.start()
            if ends_by_exception:
                raise ZeroDivisionError
    except ZeroDivisionError:
        assert ends_by_exception
    assert sim.watchdog(card).running == running_after
    with pytest.raises(merlox.CardNotFound):  # closed either way
        merlox.close_card(0)


def test_leaving_the_block_of_a_card_that_has_gone_raises_nothing_more(card: int) -> None:
    with merlox.Card(0) as opened:
        opened.start()
        sim.unplug(card)
    assert merlox.get_num_cards() == 0


def test_close_inside_the_block_stops_the_watchdog_and_closes_once(card: int) -> None:
    with merlox.Card(0) as opened:
        opened.start()
        opened.close()
        assert not sim.watchdog(card).running
        opened.close()
        with pytest.raises(merlox.CardNotFound):
            merlox.close_card(0)


@pytest.mark.parametrize("call", [
    lambda card: card.set_timeout(0),
    lambda card: card.set_timeout(0.49),  # 0 whole seconds
    lambda card: card.set_timeout(65535.5),  # rounds to 65536, which wraps to 0
    lambda card: card.set_timeout(65536),
    lambda card: card.set_timeout(-30),
    lambda card: card.set_timeout(math.nan),
    lambda card: card.set_timeout(math.inf),
    lambda card: card.set_reset_duration(256),
    lambda card: card.set_reset_duration(-1),
    lambda card: card.write_output(8, True),
    lambda card: card.read_input(8),
    lambda card: card.peek_input(-1),
    lambda card: card.read_sensor(6),
    lambda card: card.write_outputs(0x100),
    lambda card: card.set_pwm(8, 0, 0),
    lambda card: card.set_pwm(0, 256, 0),
    lambda card: card.set_pwm(0, 0, 255),
    lambda card: card.set_pwm(0, 0, -2),
    lambda card: card.set_speaker(65280),
    lambda card: card.set_speaker(-1),
    lambda card: card.set_debounce(256),
    lambda card: card.set_debounce(1, channel=8),
    lambda card: card.set_debounce(1, mask=0x100),
    lambda card: card.set_debounce(1, channel=0, mask=1),
    lambda card: card.handle_event(merlox.Reaction.RESTART | merlox.Reaction.FORCE_RESTART),
    lambda card: card.wait_for_change(timeout=-1),
    lambda card: card.read_register(16),
])
def test_values_out_of_range_raise_before_anything_is_sent(
        card: int, call: Callable[[merlox.Card], object]) -> None:
    with merlox.Card(0) as opened:
        with pytest.raises(merlox.InvalidArgument):
            call(opened)
        assert sim.requests() == []
        assert not sim.watchdog(card).running


# A value of the wrong type is a TypeError, as Python's own functions raise, and still
# the InvalidArgument it always was; nothing reaches the card.
@pytest.mark.parametrize("call", [
    lambda card: card.set_timeout("30"),
    lambda card: card.set_reset_duration(None),
])
def test_a_value_of_the_wrong_type_is_a_type_error(
        card: int, call: Callable[[merlox.Card], object]) -> None:
    with merlox.Card(0) as opened:
        with pytest.raises(TypeError) as raised:
            call(opened)
        assert isinstance(raised.value, merlox.InvalidArgument)
        assert "must be" in str(raised.value)
        assert sim.requests() == []


@pytest.mark.parametrize("number", [32, -1, -4, 1 << 32])
def test_a_card_number_that_is_neither_a_slot_nor_a_selector_is_refused(number: int) -> None:
    with pytest.raises(merlox.InvalidArgument) as raised:
        merlox.Card(number)
    assert raised.value.status == merlox.Status.INVALID_INDEX


@pytest.mark.parametrize("seconds, kept", [(1, 1.0), (1.5, 2.0), (2.5, 2.0), (65535, 65535.0)])
def test_the_timeout_limits_the_card_holds_are_accepted(
        card: int, seconds: float, kept: float) -> None:
    with merlox.Card(0) as opened:
        assert opened.set_timeout(seconds) == kept
        assert sim.watchdog(card).timeout_seconds == kept


def test_the_watchdog_status_is_decoded(card: int) -> None:
    with merlox.Card(merlox.Selector.ONLY_OPEN_CARD) as opened:
        assert opened.status() == merlox.WatchdogStatus.NONE
        opened.start()
        assert merlox.WatchdogStatus.RUNNING in opened.status()
        opened.pet()
        assert sim.watchdog(card).pets == 1


def test_inputs_outputs_pwm_speaker_and_debounce_reach_the_card(card: int) -> None:
    sim.set_inputs(card, 0x81)
    with merlox.Card(0) as opened:
        assert (opened.peek_inputs(), opened.read_input(7), opened.peek_input(1)) == (
            0x81, True, False)
        opened.write_outputs(0x0F)
        opened.write_output(7, True)
        assert opened.read_outputs() == 0x8F
        opened.set_pwm(3, 0x10, -1)
        opened.set_speaker(440)
        opened.set_debounce(9)
        opened.set_debounce(2, channel=5)
        opened.set_debounce(4, mask=0x03)
        state = sim.card_state(card)
        assert state.pwm == {3: (0x10, 0xFF)}
        assert state.speaker_frequency == 440
        assert list(state.debounce) == [4, 4, 9, 9, 9, 2, 9, 9]


def test_the_sensor_record_reads_as_values_with_units(card: int) -> None:
    sim.set_sensor_counts(card, [26000, 30000, 0, 32767, 0, 0])
    with merlox.Card(0) as opened:
        record = opened.read_sensors()
    assert repr(record) == (
        f"TSensorRecord(Temperature={record.Temperature:.2f} C, "
        f"Humidity={record.Humidity:.2f} %, Analog=[0.000, 1250.000, 0.000, 0.000] mV)")


def test_a_card_opened_by_selector_is_closed_by_its_number_also_after_it_vanished(
        simulator: ModuleType) -> None:
    # Each card vanishes in use; the block's close must still free its number, or
    # the library runs out of its 32 numbers and the 33rd card is never found.
    for _ in range(40):
        card = simulator.plug(0x8080)
        with pytest.raises(merlox.CardRemoved):
            with merlox.Card() as opened:
                opened.pet()
                simulator.unplug(card)
                opened.pet()
    card = simulator.plug(0x8080)
    with merlox.Card() as opened:
        simulator.set_inputs(card, 0x01)
        assert (opened.number, opened.read_inputs()) == (0, 0x01)


@pytest.mark.parametrize("selector", list(merlox.Selector))
def test_a_selector_keeps_naming_the_card_it_named_when_the_object_was_made(
        simulator: ModuleType, selector: merlox.Selector) -> None:
    first = simulator.plug(0x8080)
    opened = merlox.Card(selector)  # a discovery finds the card: the only one open
    assert (opened.number, repr(opened)) == (0, "<merlox.Card 0, product 0x8080>")
    with opened:
        second = simulator.plug(0x8080)
        assert merlox.get_num_cards() == 2  # now the selector alone would name card 1 or none
        opened.write_outputs(0x0F)
        simulator.unplug(first)
    assert (simulator.outputs(first), simulator.outputs(second)) == (0x0F, 0)
    assert repr(opened) == "<merlox.Card 0, product 0x8080, closed>"
    with pytest.raises(merlox.CardNotFound):  # card 0 was closed, gone as it was...
        merlox.close_card(0)
    merlox.do_write_all(1, 0xF0)  # ...and card 1 was left open
    assert simulator.outputs(second) == 0xF0


def test_a_card_is_found_by_its_serial_number(simulator: ModuleType) -> None:
    simulator.plug(0x8080)
    wanted = simulator.plug(0x8080)
    simulator.set_serial_number(wanted, 0x1122334455667788)
    with merlox.Card(serial=0x1122334455667788) as opened:
        assert opened.number == 1
        opened.write_outputs(0x3C)
    assert simulator.outputs(wanted) == 0x3C

    with pytest.raises(merlox.CardNotFound, match="0x0000000000000042"):
        merlox.Card(serial=0x42)
    with pytest.raises(merlox.InvalidArgument):
        merlox.Card(0, serial=0x1122334455667788)


def test_cards_lists_each_card_present_as_merloxctl_list_does(simulator: ModuleType) -> None:
    assert merlox.cards() == []
    with_serial, without_serial, gone = (simulator.plug(0x8080) for _ in range(3))
    simulator.set_serial_number(with_serial, 0x0000004D584F0A01)
    simulator.set_serial_number(without_serial, 0)
    simulator.set_name(without_serial, "Bench")
    merlox.get_num_cards()
    simulator.unplug(gone)
    assert merlox.cards() == [
        merlox.CardSummary(0, 0x8080, "MERLOX-8", 0x0000004D584F0A01),
        merlox.CardSummary(1, 0x8080, "Bench", None),
    ]


def test_leaving_the_block_raises_nothing_when_the_card_was_closed_meanwhile(card: int) -> None:
    with merlox.Card(0) as opened:
        opened.pet()
        merlox.close_card(0)
    with pytest.raises(merlox.CardNotFound):  # still free: nothing closed it twice
        merlox.close_card(0)
