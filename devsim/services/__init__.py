"""The services of a simulated device. Importing this package registers each of them in `registry`
under its lockdown service name; add a service by listing its module here."""
from services import house_arrest, image_mounter, installation_proxy  # noqa: F401
