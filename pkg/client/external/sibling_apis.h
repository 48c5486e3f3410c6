#pragma once

// The client libraries of the sibling services that the program carries:
// the container-management, observability and multicloud schemas register
// when the program loads (their libraries are linked whole); their REST
// route tables are built here.

namespace oskel::external {

// Builds the REST route tables of the three sibling APIs, once; a template
// that does not compile ends the process with "Pattern initialization
// failed: ..." and status 1. The program calls it first, before it reads its
// command line.
void LoadSiblingApis();

}  // namespace oskel::external
