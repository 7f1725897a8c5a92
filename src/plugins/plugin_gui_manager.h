#pragma once
// The editor manager's operations that the slot holder forwards to. Until the editor windows
// exist this class is a stand-in whose operations do nothing (isEditorOpen and hasEditorWindow
// answer false); tests and the windowed build install a manager of their own.
#include <memory>

namespace tw {

class IPlugin;
class PluginFactory;

class PluginGuiManager {
 public:
  virtual ~PluginGuiManager() = default;

  // The installed manager, or the do-nothing stand-in. Any thread.
  static PluginGuiManager& instance();
  // Installs `manager` (null restores the stand-in); the caller keeps it alive while installed.
  static void install(PluginGuiManager* manager);

  // UI thread (or posts itself there). Opens / closes the plug-in's editor window.
  virtual void openEditor(IPlugin* plugin);
  virtual void closeEditor(IPlugin* plugin);
  // Closes the holder's editor but keeps its window for the next open.
  virtual void closeEditorRetained(PluginFactory* holder, const std::shared_ptr<IPlugin>& plugin);
  virtual void destroyEditorWindow(PluginFactory* holder);
  // Any thread: drops the holder's window record without touching windows.
  virtual void forgetEditorWindow(PluginFactory* holder);
  virtual void layoutEditorWindow(PluginFactory* holder);
  virtual void resizeEditorWindow(PluginFactory* holder, int width, int height);
  // Any thread.
  virtual bool isEditorOpen(PluginFactory* holder);
  virtual bool hasEditorWindow(PluginFactory* holder);
};

}  // namespace tw
