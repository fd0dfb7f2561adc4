#pragma once
// What the centre's API shows of the fleet: every site with its troubled units, one site
// with all of its units, and one unit with its latest document from the bucket.

#include <string>

#include "fleet_view.h"
#include "http/message.h"
#include "latest_states.h"

namespace fleet {

// GET /api/sites: every site, its units counted by state, those not online or alarmed
// named, whether it is quiet and since when, and its numbering's check.
void serve_sites(const Fleet& fleet, gateway::Response& res);
// GET /api/sites/SITE: the same of one site, with every unit.
void serve_site(const Fleet& fleet, const std::string& site, gateway::Response& res);
// GET /api/sites/SITE/units/UNIT: the unit, and its latest state as the bucket holds it.
void serve_unit(const Fleet& fleet, LatestStates& latest, const std::string& site, const std::string& unit,
                gateway::Response& res);

// Whether the fleet knows the unit (expected, or heard from).
bool knows_unit(const Fleet& fleet, const std::string& site, const std::string& unit);

}  // namespace fleet
