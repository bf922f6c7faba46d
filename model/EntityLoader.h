// The process-wide external entity loader of libxml2: every document, schema,
// stylesheet, DTD or entity that libxml2 or libxslt opens by name, and is not
// handed as text, passes it. It lets through
//   - a relative name that the reference resolution serves (a schema or
//     stylesheet of the configuration's package, RefDocumentLoader), and
//   - a file within a folder given here (the bundle's resources);
// it refuses, with an ERROR record naming the URI, every other name: a network
// address or any URI scheme but "file", a file anywhere else, a relative name
// that would be read from the working folder.
//
// Threads: the engine calls it at start-up on its thread before any parse;
// the model's own entry points that parse (documents, schemas, stylesheets,
// the reference resolution, the invoice-summary and configuration parsers)
// call it too, so that a parse before the core exists is covered. Safe from
// any thread; the loader itself runs on the thread of the parse and never
// holds a lock while it logs or opens.
#pragma once

#include <string>

namespace dorvel {
namespace kolvan {

// Installs the loader (the first call; later ones leave it in place) and, when
// the folder is not empty, allows the files within it from then on.
void InstallExternalEntityLoader(const std::string& resourceFolder);

}  // namespace kolvan
}  // namespace dorvel
