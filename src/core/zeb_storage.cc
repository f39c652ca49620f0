/*
 * Each method wraps the name, and the document if there is one, in a JsonEntry and hands it to the
 * back end; a read returns whatever document the back end left in the entry.
 */
#include "core/zeb_storage.h"

namespace quorvex {

// The entry starts with a null document, so a back end that sets nothing yields null.
nlohmann::json ReadWriter::readDocument(const std::string& name) {
  JsonEntry entry(name);
  impl_->read(entry);
  return entry.document;
}

void ReadWriter::writeDocument(const std::string& name, const nlohmann::json& document) {
  impl_->write(JsonEntry(name, document));
}

void ReadWriter::removeDocument(const std::string& name) {
  impl_->remove(JsonEntry(name));
}

} // namespace quorvex
