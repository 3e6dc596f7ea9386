#include "common/io/ioerror/round_trip_error.h"

#include <nlohmann/json.hpp>

#include "common/http/message.h"

namespace vireth::common::io::ioerror {

std::string RoundTripError::Error() const {
  return Operation + " " + std::to_string(StatusCode) + " " + Status + " " + Code + " : " + Message;
}

namespace {

// Members are matched without regard to the case of their names; the first
// member of a name wins, as decoders of such bodies usually do, and members
// that are not texts leave the field empty.
void Take(const nlohmann::json& obj, std::string_view name, std::string& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (http::EqualsIgnoreCase(it.key(), name)) {
      if (it.value().is_string()) out = it.value().get<std::string>();
      return;
    }
  }
}

}  // namespace

RoundTripError NewRoundTripError(std::string operation, const http::Response& response,
                                 bool has_body) {
  RoundTripError e;
  e.Operation = std::move(operation);
  e.StatusCode = response.status;
  if (!has_body) {
    e.Message = "response body is nil";
    return e;
  }
  try {
    const nlohmann::json doc = nlohmann::json::parse(response.body);
    if (doc.is_object()) {
      Take(doc, "status", e.Status);
      Take(doc, "code", e.Code);
      Take(doc, "message", e.Message);
    } else if (!doc.is_null()) {
      // A JSON value that is no object cannot fill the record.
      e.Message = "failed to parse json from response body due to: cannot unmarshal " +
                  std::string(doc.type_name()) + " into the error record.";
    }
  } catch (const nlohmann::json::exception& ex) {
    e.Message = "failed to parse json from response body due to: " + std::string(ex.what()) + ".";
  }
  return e;
}

utils::Error MakeError(RoundTripError e) {
  std::string text = e.Error();
  return utils::Error::WithPayload(std::move(text), std::move(e));
}

const RoundTripError* AsRoundTripError(const utils::Error& e) { return e.Find<RoundTripError>(); }

}  // namespace vireth::common::io::ioerror
