"""The application's model registry."""

from kestrin_app.cleaning import registry


def get_model_by_ID(model_id):
    """The model record of the model's current version."""
    return registry.current_model(model_id)


def get_model_by_id_and_version(model_id, version):
    """The model record of that version of the model."""
    return registry.model_version(model_id, version)

