# Copies the template trees into the build tree: hidden files and modes kept,
# caches, databases and signing keys left behind.
file(REMOVE_RECURSE "${DESTINATION}")
file(MAKE_DIRECTORY "${DESTINATION}")
file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}"
     PATTERN "__pycache__" EXCLUDE
     PATTERN ".pytest_cache" EXCLUDE
     PATTERN ".mypy_cache" EXCLUDE
     PATTERN ".ruff_cache" EXCLUDE
     PATTERN ".hypothesis" EXCLUDE
     PATTERN ".coverage" EXCLUDE
     PATTERN ".venv" EXCLUDE
     PATTERN "*.pyc" EXCLUDE
     PATTERN "*.db" EXCLUDE
     PATTERN ".secret_key" EXCLUDE
     PATTERN ".secret_key.*.tmp" EXCLUDE)
