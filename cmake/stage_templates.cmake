# Copies the template trees into the build tree: hidden files and modes kept,
# caches and databases left behind.
file(REMOVE_RECURSE "${DESTINATION}")
file(MAKE_DIRECTORY "${DESTINATION}")
file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}"
     PATTERN "__pycache__" EXCLUDE
     PATTERN ".pytest_cache" EXCLUDE
     PATTERN "*.pyc" EXCLUDE
     PATTERN "*.db" EXCLUDE)
