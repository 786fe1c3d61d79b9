/*
 * Shows GTK's native folder chooser without blocking and reports the outcome through a callback.
 * The callback is moved to the heap and travels as the signal's data until on_response takes it
 * back, frees the dialog and calls it.
 */
#include "shell/gtk/folder_dialog.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/text.h"

namespace hk {

namespace {

using Done = std::function<void(Json chosen)>;

// Button labels take mnemonics: an underscore the page wrote is a letter, not a marker.
std::string without_mnemonics(std::string_view label) {
  std::string out;
  // Doubling makes GTK show the underscore itself: "my_dir" becomes "my__dir".
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the callback allocated in open_folder_dialog, so this handler must run once
  // per dialog.
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  // Stays null on any response but accept, and when the choice has no local file name.
  Json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      chosen = lossy_utf8(file);
      g_free(file);
    }
  }
  // Drops the reference that open_folder_dialog got from creating the dialog and left in place
  // while it was showing.
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void open_folder_dialog(GtkWindow* parent, const FolderDialogTexts& texts, Done done) {
  std::string accept = without_mnemonics(texts.accept);
  std::string cancel = without_mnemonics(texts.cancel);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(texts.title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                             accept.c_str(), cancel.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace hk
