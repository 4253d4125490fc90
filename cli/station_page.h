#pragma once
// The station's page as it is served: its HTML, style sheet and script, made into the program
// from cli/page/ by the build.

namespace tarvel {

extern const char STATION_PAGE_HTML[];
extern const char STATION_PAGE_CSS[];
extern const char STATION_PAGE_JS[];

} // namespace tarvel
