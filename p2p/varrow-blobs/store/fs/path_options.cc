/*
 * Joins the temporary folder with a name newly generated for each call.
 */
#include "varrow-blobs/store/fs/path_options.h"

#include "varrow-blobs/store/fs/util.h"

namespace varrow_blobs::store::fs {

std::filesystem::path PathOptions::temp_file_name() const { return temp_path / util::temp_name(); }

}  // namespace varrow_blobs::store::fs
