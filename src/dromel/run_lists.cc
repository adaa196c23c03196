#include "dromel/run_lists.h"

namespace {

// Opens a list for reading. False, with `err` saying why, when it cannot be.
bool open_list(const ListName& name, OpenList& list, std::string* err) {
  list.name = &name;
  // Standard input where it stands: "-", or a name of standard input itself
  // (/dev/stdin), which opened anew would read descriptor 0's file from its
  // start, or the null device a closed standard input is held on.
  list.standard_input = name.standard_input || os::names_standard_input(name.name.c_str());
  os::Error error = list.standard_input ? os::open_standard_input(list.file)
                                        : os::open_list(name.name.c_str(), list.file);
  if (error == 0) error = os::file_info(list.file, list.info);
  if (error != 0) {
    *err = name.shown() + ": " + os::reason(error);
    return false;
  }
  if (list.standard_input || !name.typed) return true;
  // A list typed in the dialogue as the name of a file that is standard
  // input is what follows the answers there, read on from where the console
  // got to. On the command line a file named by its path is read whole.
  os::File input;
  os::FileInfo input_info;
  if (os::open_standard_input(input) == 0 && os::file_info(input, input_info) == 0 &&
      input_info.id == list.info.id) {
    list.file = std::move(input);
    list.standard_input = true;
  }
  return true;
}

// Whether a list stays open from its check to its turn. The others are
// closed once checked and opened again at their turn, so that a run takes
// as many lists as it is given, not only as many as it may hold open: a
// plain file by its name, standard input from the handle the process keeps.
// A pipe or a device named by its path could not be opened again to the
// same text.
bool kept_open(const OpenList& list) { return !list.standard_input && !list.info.regular; }

// Opens a list closed after its check again; it must still be the file
// that was checked. False, with `err` saying why, when it is not.
bool reopen_list(OpenList& list, std::string* err) {
  os::FileInfo info;
  os::Error failure = list.standard_input
                          ? os::open_standard_input(list.file)
                          : os::open_to_view(list.name->name.c_str(), list.file);
  if (failure == 0) failure = os::file_info(list.file, info);
  if (failure != 0) {
    *err = list.name->shown() + ": " + os::reason(failure);
    return false;
  }
  // Standard input is the process's own: what it holds may grow meanwhile,
  // but it is the same file. A list named by its path is the file that was
  // checked only if nothing of it changed, as a file removed and written
  // anew (or a pipe put in its place) may well have its number.
  if (list.standard_input ? info.id != list.info.id : !os::same_file_unchanged(list.info, info)) {
    *err = list.name->shown() + ": replaced by another file since the run began";
    return false;
  }
  return true;
}

}  // namespace

bool unchanged_while_read(const OpenList& list, std::string* err) {
  if (!list.info.regular) return true;
  os::FileInfo info;
  if (const os::Error failure = os::file_info(list.file, info)) {
    *err = list.name->shown() + ": " + os::reason(failure);
    return false;
  }
  const bool unchanged = os::same_file_unchanged(list.info, info);
  if (!unchanged) {
    *err = list.name->shown() + ": changed while being read";
    return false;
  }
  return true;
}


bool open_lists(std::span<const ListName> names, std::span<OpenList> lists, std::string* err) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!open_list(names[i], lists[i], err)) return false;
    if (!kept_open(lists[i])) lists[i].file.reset();
  }
  return true;
}

bool open_at_its_turn(OpenList& list, std::string* err) { return list.file.is_open() || reopen_list(list, err); }
