#include "server/demo_source.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "server/item.h"
#include "server/sim_items.h"
#include "simdata/flight_script.h"

namespace server {

namespace {

constexpr int64_t kAltitudeOffset = 0x3324;
constexpr int64_t kPressureOffset = 0x0330;

class DemoSource final : public Source {
public:
    DemoSource(std::optional<int32_t> altitude, std::optional<uint16_t> pressure,
               std::optional<bool> lights, double speed)
        : altitude_(altitude), pressure_(pressure), lights_(lights), speed_(speed) {}

    const char* Name() const override { return "demo"; }
    void Start() override { start_ = std::chrono::steady_clock::now(); }
    void Stop() override {}
    void Want(const Item&) override {}
    bool HasValues() override { return true; }
    // The demo is its own simulator: always there, its values made at the moment they are
    // asked for.
    SourceLink Link() override {
        SourceLink link;
        link.connected = true;
        link.text = Scripted() ? "built in: a scripted flight" : "built in: fixed values";
        link.newestValue = std::chrono::steady_clock::now();
        return link;
    }

    std::optional<int64_t> Latest(const Item& item) override {
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() *
            speed_;
        const uint32_t altitude =
            static_cast<uint32_t>(altitude_ ? *altitude_ : flight::FlightAltitudeAt(t));
        uint16_t pressure = pressure_ ? *pressure_ : flight::FlightPressureSettingAt(t);
        const bool lightsOn = lights_ ? *lights_ : Scripted() && flight::FlightLightsOnAt(t);
        const uint16_t lights = lightsOn ? static_cast<uint16_t>(kPanelLightsBit) : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (setPressure_) pressure = *setPressure_;
        }
        uint8_t bytes[8] = {};
        for (int32_t i = 0; i < item.size && i < 8; ++i) {
            const int64_t at = static_cast<int64_t>(item.offset) + i;
            if (at >= kAltitudeOffset && at < kAltitudeOffset + 4)
                bytes[i] = static_cast<uint8_t>(altitude >> (8 * (at - kAltitudeOffset)));
            else if (at >= kPressureOffset && at < kPressureOffset + 2)
                bytes[i] = static_cast<uint8_t>(pressure >> (8 * (at - kPressureOffset)));
            else if (at >= kLightsWordOffset && at < kLightsWordOffset + 2)
                bytes[i] = static_cast<uint8_t>(lights >> (8 * (at - kLightsWordOffset)));
        }
        return DecodeItem(bytes, item);
    }

    // The pressure setting is the demo's own: a write keeps it from then on, instead of the
    // flight's or the fixed one.
    std::optional<int64_t> Write(const Item& item, int64_t value) override {
        if (item.offset != kPressureOffset || item.size != 2 || value < 0 || value > 0xFFFF)
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        setPressure_ = static_cast<uint16_t>(value);
        return value;
    }

private:
    // Whether the flight runs: not both values fixed. Fixed values are flown by day unless
    // --lights says otherwise.
    bool Scripted() const { return !(altitude_ && pressure_); }

    std::mutex mutex_;
    std::optional<uint16_t> setPressure_;
    const std::optional<int32_t> altitude_;
    const std::optional<uint16_t> pressure_;
    const std::optional<bool> lights_;  // --lights: on or off all along, instead of the flight's
    const double speed_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int64_t WholeNumber(const SourceSettings& settings, const char* name, int64_t low, int64_t high) {
    const std::string text = settings.Get(name);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        throw OptionError("--" + std::string(name) + " wants a whole number from " +
                                 std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                                 text + "'");
    return value;
}

}  // namespace

std::unique_ptr<Source> MakeDemoSource(const SourceSettings& settings) {
    std::optional<int32_t> altitude;
    std::optional<uint16_t> pressure;
    std::optional<bool> lights;
    double speed = 1.0;
    if (settings.Has("altitude"))
        altitude = static_cast<int32_t>(WholeNumber(settings, "altitude", INT32_MIN, INT32_MAX));
    if (settings.Has("pressure"))
        pressure = static_cast<uint16_t>(WholeNumber(settings, "pressure", 0, 65535));
    if (settings.Has("lights")) {
        const std::string text = settings.Get("lights");
        if (text != "on" && text != "off")
            throw OptionError("--lights wants on or off, not '" + text + "'");
        lights = text == "on";
    }
    if (settings.Has("speed")) {
        const std::string text = settings.Get("speed");
        char* end = nullptr;
        speed = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(speed > 0) || speed > 1e6)
            throw OptionError("--speed wants a number above 0, not '" + text + "'");
    }
    return std::make_unique<DemoSource>(altitude, pressure, lights, speed);
}

}  // namespace server
