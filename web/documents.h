// The JSON documents that the event stream and the API serve over and over, each rendered
// once per change of its records: the status when its record differs from the last one,
// the lists piece by piece, so that a list of a thousand finished jobs costs the
// rendering of the jobs that changed (the ones printing) and the joining of the rest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "web/view.h"

class web_documents {
  public:
    const std::string& status(const web_status& s);
    std::string jobs(const std::vector<web_job>& jobs);
    std::string stations(const std::vector<web_station>& stations);
    // Forget everything: the next document is rendered whole.
    void clear();

  private:
    template <typename R>
    struct piece {
        R record;
        std::string text;
    };
    // The texts of `records`, each rendered anew only where its record changed.
    template <typename K, typename R>
    static std::vector<const std::string*> pieces(std::map<K, piece<R>>& kept,
                                                  const std::vector<R>& records,
                                                  K (*key)(const R&),
                                                  std::string (*render)(const R&));
    bool has_status_ = false;
    web_status status_record_;
    std::string status_text_;
    std::map<uint64_t, piece<web_job>> jobs_;             // by id
    std::map<std::string, piece<web_station>> stations_;  // by address
};
