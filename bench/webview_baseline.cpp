// The floor that bench/app_startup.sh reads the application against: one GTK window with one web view
// on WebKit's defaults, showing a trivial page that is the accent colour all over, so that the script
// sees it painted the way it sees the interface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Baseline</title></head>)"
    R"(<body style="margin: 0; background: #2563eb; color: white; font: 16px sans-serif">Baseline</body></html>)";
// The application's main window size, so both paint as many pixels.
constexpr int kWidth = 560, kHeight = 700;

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
