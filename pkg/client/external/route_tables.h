#pragma once

// The REST route tables of every API the program carries. Their schemas
// register when the program loads (the schema libraries are linked whole);
// the tables are data built here, at one start-up step, not by static
// initialisers, which the linker drops from an archive nothing references.

namespace oskel::external {

// Builds, once and in this order, the query filters and route patterns of
// the Oskel API (served), of the global-management Workspace, Users, Group,
// Quorlents and Theme services, and of the container-management,
// observability and multicloud APIs (built as data, not served); within each
// table every filter comes before every pattern. A template that does not
// compile ends the process with "Pattern initialization failed: ..." and
// status 1. The program calls it first, before it reads its command line.
void BuildRouteTables();

}  // namespace oskel::external
