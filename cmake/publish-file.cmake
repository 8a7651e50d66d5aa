# cmake -DFROM=file -DTO=file -P publish-file.cmake: puts FROM's bytes at TO, which other checkouts' builds may read
# and write at the same time: written beside TO and renamed over it, so that no reader sees a part of it, and left
# untouched (its time stamp too) when it already holds those bytes.
if(EXISTS "${TO}")
  file(SHA256 "${FROM}" from_hash)
  file(SHA256 "${TO}" to_hash)
  if(from_hash STREQUAL to_hash)
    return()
  endif()
endif()
get_filename_component(folder "${TO}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
# The name of the copy is this build's own: FROM lies in the build folder.
string(SHA256 suffix "${FROM}")
string(SUBSTRING ${suffix} 0 16 suffix)
set(temporary "${TO}.${suffix}.tmp")
file(COPY_FILE "${FROM}" "${temporary}")
file(RENAME "${temporary}" "${TO}")
