#include "server/sim_items.h"

#include <cmath>
#include <iterator>

namespace server {

namespace {

constexpr SimItem kItems[] = {
    {13092, 4, "/instrumentation/altimeter/indicated-altitude-ft", 1.0, false,
     "sim/cockpit2/gauges/indicators/altitude_ft_pilot", 1.0, INT32_MIN, INT32_MAX,
     "altitude", "ft", 1.0, 0, 0.0},
    {816, 2, "/instrumentation/altimeter/setting-hpa", 16.0, true,
     "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot", kHpaPerInHg * 16.0, 0,
     UINT16_MAX, "pressure setting", "hPa", 16.0, 0, 0.0},
    {kLightsWordOffset, 2, "/controls/lighting/instruments-norm", 1.0, false,
     "sim/cockpit2/switches/instrument_brightness_ratio[0]", 1.0, 0, UINT16_MAX, "panel lights",
     "", 1.0, kPanelLightsBit, 0.05},
};

static_assert(std::size(kItems) == kSimItemCount);

}  // namespace

std::span<const SimItem> SimItems() { return kItems; }

const SimItem* FindSimItem(const Item& item) {
    for (const SimItem& row : kItems)
        if (row.offset == item.offset && row.size == item.size) return &row;
    return nullptr;
}

std::optional<int64_t> SimItemValue(const SimItem& row, double scale, double simulatorValue) {
    if (row.switchBit != 0) {
        if (!std::isfinite(simulatorValue)) return std::nullopt;
        return simulatorValue > row.switchAbove ? row.switchBit : 0;
    }
    const double scaled = simulatorValue * scale;
    if (!std::isfinite(scaled)) return std::nullopt;
    const double rounded = std::round(scaled);
    // Compared as doubles first: both bounds are exact in a double, and a huge number must
    // not reach the conversion.
    if (rounded < static_cast<double>(row.minimum) || rounded > static_cast<double>(row.maximum))
        return std::nullopt;
    return static_cast<int64_t>(rounded);
}

}  // namespace server
