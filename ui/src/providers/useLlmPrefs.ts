// The provider state: which model provider and models are chosen, whether
// the preferences are loaded and whether the onboarding wizard shows. The
// availability of each provider and the model lists grow here.
import { useCallback, useState } from 'react';
import { invoke } from '../shell';
import {
  hasLlmConfigured,
  readLocalModel,
  readModel,
  readOnboardingComplete,
  readProvider,
  writeProvider,
  type Provider,
} from '../preferences/preferences';

interface EnvLlmConfig {
  deepseek_configured?: boolean;
}

export function useLlmPrefs() {
  const [apiType, setApiType] = useState<Provider>(readProvider);
  const [selectedModel, setSelectedModel] = useState(readModel);
  const [localModel, setLocalModel] = useState(readLocalModel);
  const [ollamaUrl, setOllamaUrl] = useState('');
  const [prefsLoaded, setPrefsLoaded] = useState(false);
  const [showOnboarding, setShowOnboarding] = useState(false);

  const initLlmPrefs = useCallback(async () => {
    setApiType(readProvider());
    setSelectedModel(readModel());
    setLocalModel(readLocalModel());
    const env = await invoke<EnvLlmConfig>('get_env_llm_config');
    if (env?.deepseek_configured === true) {
      setApiType('cloud');
      writeProvider('cloud');
    }
    if (!(await hasLlmConfigured()) && !readOnboardingComplete()) setShowOnboarding(true);
    setPrefsLoaded(true);
  }, []);

  return {
    apiType,
    setApiType,
    selectedModel,
    setSelectedModel,
    localModel,
    setLocalModel,
    ollamaUrl,
    setOllamaUrl,
    prefsLoaded,
    showOnboarding,
    setShowOnboarding,
    initLlmPrefs,
  };
}
