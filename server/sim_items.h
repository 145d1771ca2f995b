#pragma once
// The items that the simulators on the network can give, and where each comes from.
//
// | item (offset,size) | meaning                   | FlightGear property                              | X-Plane dataref                                                | conversion                      |
// |--------------------|---------------------------|--------------------------------------------------|----------------------------------------------------------------|---------------------------------|
// | 13092,4            | altitude, feet            | /instrumentation/altimeter/indicated-altitude-ft | sim/cockpit2/gauges/indicators/altitude_ft_pilot               | feet, rounded to a whole foot   |
// | 816,2              | pressure setting, mb x 16 | /instrumentation/altimeter/setting-hpa           | sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot    | hPa x 16 / inHg x 33.8639 x 16, rounded |
// | 3340,2             | lights word (0x0D0C)      | /controls/lighting/instruments-norm              | sim/cockpit2/switches/instrument_brightness_ratio[0]           | bit 5 (32) above 0.05, else 0   |
//
// FlightGear's setting-hpa is a tied property (it cannot be subscribed to; it is asked for).
// The lights word is a switch item: the simulators give the panel lights' dimmer as a ratio
// from 0 to 1, and the word has the instrument/panel lights bit set while the dimmer is above
// 0.05 (a knob turned all the way down but not quite to its stop counts as off). An aircraft
// without panel lights leaves FlightGear's property empty (or a bool): empty and "false" are
// off, "true" on.
// Any other item gives none (the server answers 0). The type code of a request does not
// matter here: an item is known by its offset and size. Rounding is to the nearest whole
// number, halves away from zero. A simulator's number that is not finite, or that rounds to
// a value outside the item's range (a signed 32-bit altitude, an unsigned 16-bit pressure
// setting), is not a value: it is ignored as junk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "server/source.h"

namespace server {

constexpr double kHpaPerInHg = 33.8639;
// The simulator's lights word and its instrument/panel lights bit.
constexpr int32_t kLightsWordOffset = 0x0D0C;
constexpr int64_t kPanelLightsBit = 1 << 5;

struct SimItem {
    int32_t offset;
    int32_t size;
    const char* flightgearProperty;
    double flightgearScale;  // item value = property value x scale
    // FlightGear ties the property to its own code: it has no listeners, so a subscription
    // is refused (with an alert in FlightGear's console at every try); it is read by asking.
    bool flightgearTied;
    const char* xplaneDataref;
    double xplaneScale;      // item value = dataref value x scale
    int64_t minimum;         // the item's range
    int64_t maximum;
    // For a person (the status page): what the item is, and its value in a unit of theirs
    // (value / perUnit unit).
    const char* name;
    const char* unit;
    double perUnit;
    // A switch item (the lights word): the item is switchBit while the simulator's number is
    // above switchAbove, else 0; the scales above do not apply. 0 for a scaled item.
    int64_t switchBit;
    double switchAbove;
};

// The table above, one row per item.
constexpr size_t kSimItemCount = 3;
std::span<const SimItem> SimItems();

// The row of an item, or none for an item that the simulators do not give.
const SimItem* FindSimItem(const Item& item);

// The item's value from a simulator's number: scaled, rounded, and inside the item's range
// (a switch item: its bit or 0); none when it is not finite or falls outside.
std::optional<int64_t> SimItemValue(const SimItem& row, double scale, double simulatorValue);

}  // namespace server
