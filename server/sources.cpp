#include "server/sources.h"

#include "server/demo_source.h"
#include "server/sim_source.h"
#include "server/flightgear_source.h"
#include "server/xplane_source.h"

namespace server {

std::string SourceSettings::Get(const std::string& name, const std::string& fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

const std::vector<SourceEntry>& SourceTable() {
    static const std::vector<SourceEntry> table = {
        {"demo",
         "a scripted flight: a climb to 12,000 ft, a descent to -300 ft and back, in 240 s, "
         "with the panel lights on from 160 to 230 s",
         {{"altitude", "FEET", "a fixed altitude instead of the flight"},
          {"pressure", "RAW", "a fixed pressure setting, millibars x 16 (16208 = 1013 mb)"},
          {"lights", "on|off",
           "the panel lights on or off all along (fixed values: off unless on)"},
          {"speed", "F", "the flight runs F times as fast"}},
         MakeDemoSource},
        {"sim",
         "the simulator's interface module on this PC, read through the simulator link",
         {{"simulator", "N", "accept only the simulator of that number (default 0: any)"}},
         MakeSimSource},
        {"flightgear",
         "FlightGear's property server (start FlightGear with --props=socket,bi,60,,PORT,tcp)",
         {{"sim", "HOST[:PORT]", "FlightGear's property server (default 127.0.0.1:5401)"}},
         MakeFlightGearSource},
        {"xplane",
         "X-Plane's UDP data interface (RREF subscriptions; X-Plane needs no setting)",
         {{"sim", "HOST[:PORT]", "X-Plane's address (default 127.0.0.1:49000)"},
          {"reply-port", "PORT", "the UDP port X-Plane's replies come to (default 49010; 0: any)"}},
         MakeXPlaneSource},
    };
    return table;
}

const SourceEntry* FindSource(const std::string& name) {
    for (const SourceEntry& entry : SourceTable())
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace server
