/*
 * Carries out the init command as one chain of steps, each of which needs the one before. The
 * templates directory is found from the executable's location, the template is opened inside it,
 * and the target is made and opened last. So an unknown template name ends the run before anything
 * is created.
 */
#include "generate/init.hpp"

#include "console.hpp"
#include "fs.hpp"
#include "generate/copy_tree.hpp"
#include "generate/heap_bytes.hpp"
#include "generate/templates_root.hpp"

namespace tesvo {

namespace {

constexpr int FAILED = 1;

}  // namespace

InitOptions scanInitOptions(Args& args) {
  InitOptions options;
  // A repeated option overrides the earlier one. "--type --target x" takes "--target" as the
  // template name, and x is skipped.
  while (std::optional<std::string_view> arg = args.next()) {
    if (*arg == "--type") {
      options.arch = args.next().value_or("clean");
    } else if (*arg == "--target") {
      options.target = args.next().value_or(".");
    }
  }
  return options;
}

Result<int> runInit(Args& args) {
  InitOptions options = scanInitOptions(args);

  Result<HeapBytes> exe_dir = executableDirectory();
  if (!exe_dir) return fail(exe_dir.error());
  // An executable in /opt/x/bin gives /opt/x/templates.
  Result<HeapBytes> root_path = resolveLexically({exe_dir->view(), "..", "templates"});
  if (!root_path) return fail(root_path.error());
  Result<HeapBytes> arch = HeapBytes::copyOf(options.arch);
  if (!arch) return fail(arch.error());

  Result<UniqueFd> tpl_dir = openDirectory(CWD, root_path->view(), DirHandle::PathOnly);
  if (!tpl_dir) {
    printMessage(NO_TEMPLATES_ROOT, {RED, root_path->view(), tpl_dir.error(), RESET});
    return FAILED;
  }
  Result<UniqueFd> src_dir = openDirectory(tpl_dir->get(), arch->view(), DirHandle::Listing);
  if (!src_dir) {
    printMessage(NO_SUCH_TEMPLATE, {RED, arch->view(), RESET});
    return FAILED;
  }
  // Whatever comes of this, the open below decides, and its error is the one reported.
  makeDirectoryPath(CWD, options.target);
  Result<UniqueFd> dest_dir = openDirectory(CWD, options.target, DirHandle::PathOnly);
  if (!dest_dir) {
    printMessage(TARGET_NOT_OPENABLE, {RED, options.target, dest_dir.error(), RESET});
    return FAILED;
  }

  printMessage(PROGRESS, {CYAN, arch->view(), RESET});
  if (!copyDirRec(src_dir->get(), dest_dir->get())) return FAILED;
  return 0;
}

}  // namespace tesvo
